"""Runs the real gateway and development API server on free loopback ports."""

import json
import os
import socket
import subprocess
import sys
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


# Ports handed out by free_port, each held by a bound socket that never listens, for as long
# as the tests run: nothing else can take the port meanwhile (binding it needs SO_REUSEADDR,
# which the gateway, the proxies and the test servers set), and connecting to it is refused
# until a server of ours listens there.
_reserved = {}


def rss_kib(pid):
    """The resident memory of process `pid` in KiB, as /proc tells it."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def free_port():
    """A loopback port that stays ours: reserved, refusing connections, bindable by our servers."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    _reserved[port] = s
    return port


def listening_socket(port=None, host="127.0.0.1"):
    """A listening socket to hand to a gateway: on `port` (a reserved one) or a new one."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port if port is not None else 0))
    s.listen(4096)
    return s


# Runs a program with listening sockets at descriptors 3, 4, ... and LISTEN_PID naming it, as
# a service manager hands them over: argv is the count, the descriptors, then the program.
_HAND_OVER = """
import fcntl, os, sys
n = int(sys.argv[1])
fds = [int(a) for a in sys.argv[2:2 + n]]
high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 3 + n) for fd in fds]
for i, fd in enumerate(high):
    os.dup2(fd, 3 + i)
    os.close(fd)
for fd in fds:
    if not 3 <= fd < 3 + n:
        os.close(fd)
os.environ.update(LISTEN_PID=str(os.getpid()), LISTEN_FDS=str(n))
os.execv(sys.argv[2 + n], sys.argv[2 + n:])
"""


def handed_command(args, sockets):
    """(command, pass_fds) running `args` with `sockets` handed over in that order."""
    fds = [s.fileno() for s in sockets]
    return [sys.executable, "-c", _HAND_OVER, str(len(fds)), *map(str, fds), *args], fds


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

    def __init__(self, args, cwd=None, env=None, preexec=None, pass_fds=()):
        self.proc = subprocess.Popen(args, cwd=cwd, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     preexec_fn=preexec, pass_fds=pass_fds)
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
        return self.wait_lines(lambda l: text in l, deadline, count, text)

    def count_lines(self, match):
        """How many stderr lines `match` (a function of the line) accepts so far."""
        with self._cond:
            return sum(1 for l in self.err_lines if match(l))

    def wait_lines(self, match, deadline=DEADLINE, count=1, text=None):
        """Waits until `count` stderr lines are accepted by `match`; returns those lines."""
        text = text or getattr(match, "__doc__", None) or "the lines awaited"
        end = time.monotonic() + deadline
        with self._cond:
            while True:
                found = [l for l in self.err_lines if match(l)]
                if len(found) >= count:
                    return found
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {count}x {text!r} in stderr: {self.err_lines!r}")
                self._cond.wait(min(left, 0.2))

    def wait_out_line(self, text, deadline=DEADLINE):
        """The first stdout line containing `text`, once there; fails when the process ends first."""
        end = time.monotonic() + deadline
        with self._cond:
            while True:
                found = [l for l in self.out_lines if text in l]
                if found:
                    return found[0]
                if self.proc.poll() is not None and not any(r.is_alive() for r in self._readers):
                    raise RuntimeError(f"exited with {self.proc.returncode} before {text!r}: {self.err_lines!r}")
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {text!r} in stdout: {self.out_lines!r}")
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


def start_devserver(log_calls=True, threads=2):
    """The development API server on a port it picks and reports; with `log_calls` it logs
    each call, and each delay call as it arrives (see arrived())."""
    args = [DEVSERVER, "--listen", "127.0.0.1:0", "--threads", str(threads)]
    p = Process(args + (["--log-calls"] if log_calls else []))
    p.port = int(p.wait_out_line("listening on ").strip().rsplit(":", 1)[1])
    return p


def arrivals(method):
    """A line matcher for the devserver's note that a call of `method` ("delay.500") arrived."""
    def match(line):
        return f" exec {method} params=" in line and line.rstrip().endswith(" waiting")
    match.__doc__ = f"{method} arrived"
    return match


def wait_arrived(devserver, method, count, deadline=DEADLINE):
    """Waits until the devserver has seen `count` calls of `method` arrive in all."""
    devserver.wait_lines(arrivals(method), deadline, count)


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


def start_gateway(workdir, config=None, env=None, wait=True, files=None, preexec=None, sockets=None,
                  hand=False):
    """Writes config.json (and any other files) into workdir and starts the gateway there.
    `sockets`: listening sockets to hand over instead of letting it bind, {"public": s,
    "admin": s}; the caller keeps its copies (close them once the gateway has started to
    have the gateway alone hold the port). `hand`: the public port of `config` is handed
    over so, and only the gateway holds it."""
    if hand:
        held = listening_socket(config["server"]["Port"])
        try:
            return start_gateway(workdir, config, env, wait, files, preexec, {"public": held})
        finally:
            held.close()
    if config is not None:
        with open(os.path.join(workdir, "config.json"), "w") as f:
            json.dump(config, f)
    for name, content in (files or {}).items():
        with open(os.path.join(workdir, name), "w") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))
    env = dict(env if env is not None else clean_env())
    args, fds = [GATEWAY], ()
    if sockets:
        env["LISTEN_FDNAMES"] = ":".join(sockets)
        args, fds = handed_command(args, list(sockets.values()))
    p = Process(args, cwd=workdir, env=env, preexec=preexec, pass_fds=fds)
    if wait:
        p.wait_line("Address: ")
        port = int(p.wait_line("Address: ")[0].split("Address: ")[1].split(",")[0].rsplit(":", 1)[1])
        wait_for_port(port, p.proc)
        p.port = port
        p.url = f"ws://127.0.0.1:{port}/rpc"
    return p
