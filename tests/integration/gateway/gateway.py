"""Runs the real gateway and development API server on free loopback ports."""

import json
import os
import socket
import subprocess
import threading
import time

BUILD = os.environ.get("TAVRIN_BUILD", os.path.join(os.path.dirname(__file__), "../../../build"))
GATEWAY = os.path.join(BUILD, "tavrin-gateway")
DEVSERVER = os.path.join(BUILD, "tavrin-devserver")
DEADLINE = 30.0  # seconds; generous for a loaded 2-core machine with sanitizers


def sanitized():
    """Whether the gateway is a sanitizer build."""
    with open(GATEWAY, "rb") as f:
        return b"__asan_init" in f.read()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc=None, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process exited with {proc.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.02)
    raise TimeoutError(f"nothing listens on port {port}")


class Process:
    """A child process whose standard error (and output) lines are collected."""

    def __init__(self, args, cwd=None, env=None, preexec=None):
        self.proc = subprocess.Popen(args, cwd=cwd, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     preexec_fn=preexec)
        self.err_lines, self.out_lines = [], []
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stderr, self.err_lines), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stdout, self.out_lines), daemon=True)]
        for r in self._readers:
            r.start()

    def _read(self, stream, lines):
        for raw in stream:
            with self._cond:
                lines.append(raw.decode("utf-8", "replace"))
                self._cond.notify_all()

    def wait_line(self, text, deadline=DEADLINE, count=1):
        """Waits until `count` stderr lines contain `text`; returns those lines."""
        end = time.monotonic() + deadline
        with self._cond:
            while True:
                found = [l for l in self.err_lines if text in l]
                if len(found) >= count:
                    return found
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {count}x {text!r} in stderr: {self.err_lines!r}")
                self._cond.wait(min(left, 0.2))

    def stderr(self):
        with self._cond:
            return "".join(self.err_lines)

    def stdout(self):
        with self._cond:
            return "".join(self.out_lines)

    def wait(self, deadline=DEADLINE):
        code = self.proc.wait(timeout=deadline)
        for r in self._readers:
            r.join(timeout=5)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for r in self._readers:
            r.join(timeout=5)


def start_devserver():
    port = free_port()
    p = Process([DEVSERVER, "--listen", f"127.0.0.1:{port}", "--threads", "2"])
    wait_for_port(port, p.proc)
    p.port = port
    return p


def gateway_config(port, backend_port, **websocket):
    return {
        "server": {"Ip": "127.0.0.1", "Port": port},
        "websocket": websocket,
        "gRpc": {"Ip": "127.0.0.1", "Port": backend_port},
    }


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.upper().startswith("CONFIGURATOR") and not k.startswith("CONFIGOR_")}
    env.update(extra)
    return env


def start_gateway(workdir, config=None, env=None, wait=True, files=None, preexec=None):
    """Writes config.json (and any other files) into workdir and starts the gateway there."""
    if config is not None:
        with open(os.path.join(workdir, "config.json"), "w") as f:
            json.dump(config, f)
    for name, content in (files or {}).items():
        with open(os.path.join(workdir, name), "w") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))
    p = Process([GATEWAY], cwd=workdir, env=env if env is not None else clean_env(), preexec=preexec)
    if wait:
        p.wait_line("Address: ")
        port = int(p.wait_line("Address: ")[0].split("Address: ")[1].split(",")[0].rsplit(":", 1)[1])
        wait_for_port(port, p.proc)
        p.port = port
        p.url = f"ws://127.0.0.1:{port}/rpc"
    return p
