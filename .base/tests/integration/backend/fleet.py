"""Named development API servers, a gateway in front of them, and calls that say who answered."""

import asyncio
import json
import shutil
import signal
import time

import websockets

import gateway


def run(coro, deadline=gateway.DEADLINE):
    return asyncio.run(asyncio.wait_for(coro, deadline))


def request(id, method, *params):
    return json.dumps({"protocol": "jsonrpc", "id": id, "body": {"method": method, "params": list(params)}})


def devserver(name, port=0, extra=()):
    """A devserver answering whoami with `name`; port 0 lets it pick one (no race)."""
    p = gateway.Process([gateway.DEVSERVER, "--listen", f"127.0.0.1:{port}", "--threads", "1",
                         "--name", name, "--log-calls", *extra])
    line = p.wait_line("tavrin-devserver listening on")[0]
    p.port = int(line.split("listening on ")[1].split()[0].rsplit(":", 1)[1])
    p.name = name
    return p


def kill(p):
    """SIGKILL, then reap: the port is free again once this returns."""
    p.proc.send_signal(signal.SIGKILL)
    p.wait()


def target(servers):
    return "ipv4:" + ",".join(f"127.0.0.1:{s.port}" for s in servers)


def start_gateway(tmp_path, servers, **grpc):
    config = gateway.gateway_config(gateway.free_port(), servers[0].port)
    config["gRpc"].update({"Target": target(servers), **grpc})
    return gateway.start_gateway(str(tmp_path), config)


async def calls(url, *requests):
    """The answer to each request, sent one after the other on one connection."""
    async with websockets.connect(url) as ws:
        answers = []
        for r in requests:
            await ws.send(r)
            answers.append(json.loads(await ws.recv()))
        return answers


async def whoami(url, count):
    """`count` calls one after the other on one connection: the answer of each."""
    async with websockets.connect(url) as ws:
        answers = []
        for i in range(count):
            await ws.send(request(i, "whoami.x"))
            answers.append(json.loads(await ws.recv()))
        return answers


def names(answers):
    return [a["body"]["result"] for a in answers]


def wait_until_connected(servers, channels):
    """Until every server holds `channels` connections from the gateway: a balancer then
    has every address ready."""
    end = time.monotonic() + gateway.DEADLINE
    while time.monotonic() < end:
        if all(established_at(s.port) >= channels for s in servers):
            return
        time.sleep(0.05)
    raise TimeoutError([established_at(s.port) for s in servers])


def established_at(port):
    """Established TCP connections whose local end is `port`: the server's side of them."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "01":
                        count += 1
        except FileNotFoundError:
            pass
    return count


def openssl():
    return shutil.which("openssl")
