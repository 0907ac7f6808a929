"""deploy/systemd: the unit as systemd reads it, and the gateway run the way the unit runs it."""

import asyncio
import json
import os
import re
import signal
import socket
import subprocess
import threading
import urllib.request

import pytest
import websockets

import gateway
import proxies

UNIT = os.path.join(proxies.DEPLOY, "systemd", "tavrin-gateway.service")
ENV_FILE = os.path.join(proxies.DEPLOY, "systemd", "tavrin-gateway.env.example")


def analyze_or_skip():
    tool = proxies.find_program("systemd-analyze")
    if tool is None:
        pytest.skip("systemd-analyze is not installed")
    return tool


def unit_settings(path=UNIT, wanted="[Service]"):
    """The settings of one section of a unit: {key: [values in order]}."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif line and not line.startswith("#") and section == wanted:
                key, _, value = line.partition("=")
                settings.setdefault(key, []).append(value)
    return settings


def installed_unit(directory):
    """The unit with ExecStart pointing at the built gateway, which is not installed here."""
    with open(UNIT) as f:
        text = proxies.substitute(f.read(), [(r"^ExecStart=/usr/local/bin/tavrin-gateway$",
                                              f"ExecStart={gateway.GATEWAY}", 1)])
    path = os.path.join(directory, "tavrin-gateway.service")
    with open(path, "w") as f:
        f.write(text)
    return path


def test_systemd_reads_the_unit_without_a_complaint(tmp_path):
    tool = analyze_or_skip()
    unit = installed_unit(str(tmp_path))
    r = subprocess.run([tool, "verify", unit], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout + r.stderr == "", r.stdout + r.stderr
    # Exposure 2.0 of 10 or below ("OK" in systemd's words).
    r = subprocess.run([tool, "security", "--offline=yes", "--threshold=20", unit], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


def env_file_variables():
    """The example's variables as systemd reads an EnvironmentFile (KEY=VALUE, # comments)."""
    variables = {}
    with open(ENV_FILE) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("#", ";")):
                key, _, value = line.partition("=")
                variables[key] = value
    return variables


def seconds(text):
    m = re.fullmatch(r"(\d+)s?", text)
    assert m, f"not a plain number of seconds: {text}"
    return int(m[1])


def test_stop_timeout_outlasts_the_drain():
    stop = seconds(unit_settings()["TimeoutStopSec"][-1])
    drains = [int(env_file_variables()["CONFIGURATOR_WEBSOCKET_DRAINTIMEOUT"])]
    with open(os.path.join(proxies.ROOT, "config.example.json")) as f:
        websocket = {k.lower(): v for k, v in json.load(f).get("websocket", {}).items()}
    drains.append(websocket.get("draintimeout", 0))
    assert all(d < stop for d in drains), (drains, stop)


def loopback_environment(devserver):
    """The example's variables with loopback addresses and free ports, and nothing else."""
    env = gateway.clean_env()
    ports = {"SERVER": gateway.free_port(), "ADMIN": gateway.free_port(), "GRPC": devserver.port}
    for key, value in env_file_variables().items():
        m = re.fullmatch(r"CONFIGURATOR_(SERVER|ADMIN|GRPC)(?:_SERVERCONFIG)?_(IP|PORT)", key)
        if m:
            value = str(ports[m[1]]) if m[2] == "PORT" else "127.0.0.1"
        env[key] = value
    return env, ports


async def one_call(url):
    async with websockets.connect(url) as ws:
        await ws.send(json.dumps({"protocol": "jsonrpc", "id": 1, "body": {"method": "echo.x", "params": ["env"]}}))
        return json.loads(await asyncio.wait_for(ws.recv(), 10))


def gateway_pid(tracer):
    """The gateway that runs under a tracer (which does not pass signals on)."""
    with open(f"/proc/{tracer}/task/{tracer}/children") as f:
        return int(f.read().split()[0])


def run_as_the_unit(workdir, env, ports, prefix=()):
    """Starts the gateway with only the environment file's variables in an empty working
    directory, makes one call, asks the admin listener for readiness, and stops it with the
    unit's KillSignal, which drains it; returns its exit status."""
    p = gateway.Process([*prefix, gateway.GATEWAY], cwd=workdir, env=env)
    try:
        gateway.wait_for_port(ports["SERVER"], p.proc)
        answer = asyncio.run(one_call(f"ws://127.0.0.1:{ports['SERVER']}/rpc"))
        assert answer["body"] == {"result": "env"}, answer
        with urllib.request.urlopen(f"http://127.0.0.1:{ports['ADMIN']}/readyz", timeout=5) as r:
            assert r.read() == b"ready"
        kill = getattr(signal, unit_settings()["KillSignal"][-1])
        os.kill(gateway_pid(p.proc.pid) if prefix else p.proc.pid, kill)
        return p.wait(deadline=seconds(unit_settings()["TimeoutStopSec"][-1]))
    finally:
        p.stop()


def test_gateway_runs_from_the_environment_file(tmp_path, devserver):
    env, ports = loopback_environment(devserver)
    assert run_as_the_unit(str(tmp_path), env, ports) == 0


def syscall_group(tool, name, seen=None):
    """Every system call of a systemd group, its nested groups expanded."""
    seen = set() if seen is None else seen
    out = subprocess.run([tool, "syscall-filter", name], capture_output=True, text=True, check=True).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        item = line.strip()
        if not item or item.startswith("#"):
            continue
        if item.startswith("@"):
            if item not in seen:
                seen.add(item)
                calls |= syscall_group(tool, item, seen)
        else:
            calls.add(item)
    return calls


def unit_syscall_filter(tool):
    """The system calls the unit's SystemCallFilter lines allow."""
    allowed = set()
    for value in unit_settings()["SystemCallFilter"]:
        deny = value.startswith("~")
        names = set()
        for item in value.lstrip("~").split():
            names |= syscall_group(tool, item) if item.startswith("@") else {item}
        allowed = allowed - names if deny else allowed | names
    return allowed


def test_gateway_stays_inside_the_units_sandbox(tmp_path, devserver):
    """What the unit forbids (system calls, address families, writable and executable
    memory) the gateway does not do while it starts, serves a call and stops."""
    tool = analyze_or_skip()
    strace = proxies.find_program("strace")
    if strace is None:
        pytest.skip("strace is not installed")
    with open(gateway.GATEWAY, "rb") as f:
        if b"__asan_init" in f.read():
            pytest.skip("the sanitizer runtime makes system calls of its own; the optimised build is checked")
    if subprocess.run([strace, "-qq", "-o", os.devnull, "true"], capture_output=True).returncode != 0:
        pytest.skip("strace cannot trace here (ptrace not permitted)")
    trace = os.path.join(str(tmp_path), "trace")
    env, ports = loopback_environment(devserver)
    workdir = os.path.join(str(tmp_path), "work")
    os.makedirs(workdir)
    run_as_the_unit(workdir, env, ports, prefix=(strace, "-f", "-qq", "-o", trace))
    with open(trace) as f:
        lines = [l.split(None, 1)[1] for l in f if " " in l]
    lines = [l for l in lines if not l.startswith(("<...", "+++", "---"))]
    used = {re.match(r"(\w+)\(", l)[1] for l in lines if re.match(r"\w+\(", l)}
    # execve is strace's own start of the gateway, before any filter applies.
    assert used - unit_syscall_filter(tool) - {"execve"} == set()
    families = {m[1] for l in lines for m in [re.match(r"socket\((AF_\w+)", l)] if m}
    allowed = set(unit_settings()["RestrictAddressFamilies"][-1].split())
    assert families and families <= allowed, families
    assert not [l for l in lines if re.match(r"(mmap|mprotect)\(.*PROT_WRITE\|PROT_EXEC", l)]


SOCKET_UNIT = os.path.join(proxies.DEPLOY, "systemd", "tavrin-gateway.socket")


def test_systemd_reads_the_socket_unit_without_a_complaint(tmp_path):
    tool = analyze_or_skip()
    installed_unit(str(tmp_path))
    unit = os.path.join(str(tmp_path), "tavrin-gateway.socket")
    with open(SOCKET_UNIT) as f, open(unit, "w") as out:
        out.write(f.read())
    r = subprocess.run([tool, "verify", unit], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout + r.stderr == "", r.stdout + r.stderr
    settings = unit_settings(SOCKET_UNIT, "[Socket]")
    # The name the gateway looks for, and the port the environment file configures.
    assert settings["FileDescriptorName"] == ["public"]
    assert settings["ListenStream"][-1].rsplit(":", 1)[1] == env_file_variables()["CONFIGURATOR_SERVER_PORT"]


class Attempts(threading.Thread):
    """Connects to a port again and again, each time sending a request and reading what comes
    back, until stopped or `limit` attempts; counts the outcomes."""

    def __init__(self, port, limit=20000):
        super().__init__(daemon=True)
        self.port, self.limit = port, limit
        self.done = threading.Event()
        self.counts = {"refused": 0, "answered": 0, "cut": 0}
        self.answered = threading.Condition()

    def run(self):
        for _ in range(self.limit):
            if self.done.is_set():
                return
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=gateway.DEADLINE) as s:
                    s.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    outcome = "answered" if s.recv(12).startswith(b"HTTP/1.1 ") else "cut"
            except ConnectionRefusedError:
                outcome = "refused"
            except OSError:
                outcome = "cut"  # accepted by the gateway that was stopped meanwhile
            with self.answered:
                self.counts[outcome] += 1
                self.answered.notify_all()

    def wait_answered(self, more_than):
        with self.answered:
            assert self.answered.wait_for(lambda: self.counts["answered"] > more_than, gateway.DEADLINE), self.counts
            return self.counts["answered"]


def test_restart_with_a_handed_socket_refuses_no_connection(tmp_path, devserver):
    """The socket unit's promise: the socket outlives the gateway, so connections made while
    it restarts wait in the backlog and the next gateway answers them."""
    held = gateway.listening_socket()
    port = held.getsockname()[1]
    config = gateway.gateway_config(port, devserver.port)
    attempts = Attempts(port)
    first = gateway.start_gateway(str(tmp_path), config, sockets={"public": held})
    second = None
    try:
        assert first.port == port
        attempts.start()
        seen = attempts.wait_answered(0)
        first.proc.terminate()
        first.wait()
        # No gateway runs now: a connection still gets in, and the next gateway answers it.
        probe = socket.create_connection(("127.0.0.1", port), timeout=gateway.DEADLINE)
        probe.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        second = gateway.start_gateway(str(tmp_path), config, sockets={"public": held})
        assert re.search(rf"Address: 127\.0\.0\.1:{port}, UseTLS: false", second.stderr())
        with probe:
            assert probe.recv(12).startswith(b"HTTP/1.1 ")
        attempts.wait_answered(seen + 10)
    finally:
        attempts.done.set()
        attempts.join(gateway.DEADLINE)
        first.stop()
        if second:
            second.stop()
        held.close()
    assert attempts.counts["refused"] == 0, attempts.counts
