"""Fixtures of the WebSocket tests: the test server on a free loopback port."""

import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

# Frames as a client writes and reads them, shared with the gateway's tests.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "gateway"))

from frames import frame, read_frame  # noqa: E402,F401

BUILD = os.environ.get("TAVRIN_BUILD", os.path.join(os.path.dirname(__file__), "../../../build"))
BINARY = os.path.join(BUILD, "tests", "tavrin-wstest")
# Seconds any one wait may take: a bound for a test that hangs, generous for a loaded
# 2-core machine with sanitizers (the tests wait for events, never for this long).
DEADLINE = 30.0


def sanitized():
    """Whether the test server is a sanitizer build."""
    with open(BINARY, "rb") as f:
        return b"__asan_init" in f.read()


class Server:
    """One tavrin-wstest process; its log lines are collected as they come."""

    def __init__(self, *flags, leaks=False, preexec=None):
        env = dict(os.environ)
        # Clients still connected when a test ends are not leaks; the leak test checks
        # a server whose clients have all gone.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + (":detect_leaks=1" if leaks else ":detect_leaks=0")
        self.proc = subprocess.Popen([BINARY, *flags], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env,
                                     preexec_fn=preexec)
        line = self.proc.stdout.readline()
        assert line.startswith("listening "), line
        self.addr = line.split()[1]
        self.host, port = self.addr.rsplit(":", 1)
        self.port = int(port)
        self.lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        stamp = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
        for line in self.proc.stderr:
            # Drop the "YYYY/MM/DD HH:MM:SS " prefix of log entries.
            with self._lock:
                self.lines.append(stamp.sub("", line.rstrip("\n")))

    def log(self):
        with self._lock:
            return list(self.lines)

    def wait_log(self, pattern, count=1, timeout=DEADLINE):
        """Waits until `count` log lines match `pattern`; returns the matching lines."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            found = [l for l in self.log() if rx.search(l)]
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise AssertionError(f"no {count} lines matching {pattern!r} in {self.log()!r}")
            time.sleep(0.01)

    def url(self, path="/rpc"):
        return f"ws://{self.addr}{path}"

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def open_connections(self):
        """How many TCP sockets the server holds that are not listening ones."""
        fd_dir = f"/proc/{self.proc.pid}/fd"
        inodes = set()
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue  # closed meanwhile
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        held = 0
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    rows = f.read().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                cells = row.split()
                held += cells[9] in inodes and cells[3] != "0A"  # 0A: LISTEN
        return held

    def stop(self):
        """Stops serving with SIGTERM; the exit must be clean (sanitizers included)."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("server did not stop on SIGTERM")
        self._reader.join(timeout=5)
        bad = [l for l in self.log() if "Sanitizer" in l or "runtime error" in l]
        assert not bad, "\n".join(self.log())
        assert self.proc.returncode == 0, self.log()


@pytest.fixture
def server_factory():
    servers = []

    def make(*flags, leaks=False, preexec=None):
        s = Server(*flags, leaks=leaks, preexec=preexec)
        servers.append(s)
        return s

    yield make
    for s in servers:
        s.stop()


@pytest.fixture
def server(server_factory):
    return server_factory()


def connect(server, timeout=DEADLINE):
    s = socket.create_connection((server.host, server.port), timeout=timeout)
    return s


def recv_until(sock, marker, limit=1 << 20):
    data = b""
    while marker not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
        if len(data) > limit:
            break
    return data


def recv_all(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


KEY = "dGhlIHNhbXBsZSBub25jZQ=="
ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


def handshake_request(path="/rpc", extra="", key=KEY, method="GET", version="13",
                      connection="Upgrade", upgrade="websocket"):
    lines = [f"{method} {path} HTTP/1.1", "Host: localhost"]
    if connection is not None:
        lines.append(f"Connection: {connection}")
    if upgrade is not None:
        lines.append(f"Upgrade: {upgrade}")
    if version is not None:
        lines.append(f"Sec-WebSocket-Version: {version}")
    if key is not None:
        lines.append(f"Sec-WebSocket-Key: {key}")
    req = "\r\n".join(lines) + "\r\n" + extra + "\r\n"
    return req.encode()


def raw_ws(server):
    """A raw socket after a successful handshake."""
    s = connect(server)
    s.sendall(handshake_request())
    # Byte by byte: a ping may follow the head at once, and belongs to read_frame.
    reply = b""
    while not reply.endswith(b"\r\n\r\n") and (byte := s.recv(1)):
        reply += byte
    assert reply.startswith(b"HTTP/1.1 101 "), reply
    assert reply.endswith(b"\r\n\r\n"), reply
    return s


def close_code(payload):
    return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
