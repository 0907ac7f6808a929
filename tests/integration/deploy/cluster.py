"""Several gateways in front of one development API server, each on its own loopback port."""

import os
import re
import signal
import urllib.error
import urllib.request

import gateway

DRAIN_TIMEOUT = 10  # seconds; a drain ends as soon as its clients are gone


class Gateway:
    """One gateway process of the cluster; it keeps its port across restarts."""

    def __init__(self, name, workdir, backend_port, websocket):
        self.name, self.workdir = name, workdir
        # Reserved for the whole run: a gateway started again finds its ports free.
        self.port, self.admin_port = gateway.free_port(), gateway.free_port()
        self.config = gateway.gateway_config(self.port, backend_port, **websocket)
        # Long-lived backend connections, as config.example.json has them: a pool that dials
        # one per overlapping call runs the host out of ports when other tests load it too.
        self.config["gRpc"].update(Channels=4, ForwardHeaders=["X-Forwarded-For", "X-Forwarded-Proto"])
        self.config["admin"] = {"Ip": "127.0.0.1", "Port": self.admin_port}
        self.proc = None

    def start(self):
        os.makedirs(self.workdir, exist_ok=True)
        self.proc = gateway.start_gateway(self.workdir, self.config, wait=False)
        try:
            gateway.wait_for_port(self.port, self.proc.proc)
            # The public port listens from its bind on, before the admin one is bound.
            gateway.wait_for_port(self.admin_port, self.proc.proc)
        except (RuntimeError, TimeoutError) as e:
            self.proc.stop()
            raise RuntimeError(f"{self.name}: {e}:\n{self.proc.stderr()}") from None
        return self

    def admin(self, path):
        """(status, body) of an admin route."""
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.admin_port}{path}", timeout=5) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def ready(self):
        try:
            return self.admin("/readyz") == (200, "ready")
        except OSError:
            return False

    def clients(self):
        """Clients connected to the current process, from its client gauge."""
        m = re.search(r"^tavrin_websocket_clients (\S+)$", self.admin("/metrics")[1], re.M)
        return int(float(m[1]))

    def drain(self, deadline):
        """Sends SIGTERM and waits for the process to end; returns its exit status."""
        self.proc.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(deadline)

    def kill(self):
        """Ends the process at once, as a crash would."""
        self.proc.proc.send_signal(signal.SIGKILL)
        return self.proc.wait()

    def stop(self):
        if self.proc is not None:
            self.proc.stop()


def lost_calls(callers, devserver):
    """The unanswered calls of the callers that are lost: run by the API server (which logs
    every call it begins), or cut off other than by a drain's 1001 close. The others crossed
    the close frame on the wire and never ran."""
    ran = set(re.findall(r"^\S+ \S+ exec (\S+) ", devserver.stderr(), re.M))
    return [(method, code) for c in callers for method, code in c.unanswered if code != 1001 or method in ran]


class Cluster:
    def __init__(self, tmp, backend_port, count=3, **websocket):
        self.gateways = [Gateway(f"gw{i + 1}", os.path.join(tmp, f"gw{i + 1}"), backend_port, websocket)
                         for i in range(count)]

    def start(self):
        for g in self.gateways:
            g.start()
        return self

    @property
    def ports(self):
        return [g.port for g in self.gateways]

    def clients(self):
        return [g.clients() for g in self.gateways]

    def stop(self):
        for g in self.gateways:
            g.stop()
