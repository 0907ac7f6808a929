"""Helpers of the operations tests: a gateway with chosen settings, raw HTTP, JSON-RPC calls."""

import asyncio
import json
import socket
import time
import urllib.error
import urllib.request

import gateway


def run(coro, deadline=gateway.DEADLINE):
    return asyncio.run(asyncio.wait_for(coro, deadline))


def start(tmp_path, devserver, admin_port=None, admin_settings=None, **websocket):
    """A gateway with these websocket settings (and an admin listener when a port is given,
    with `admin_settings` beside its port)."""
    port = gateway.free_port()
    while port == admin_port:
        port = gateway.free_port()
    cfg = gateway.gateway_config(port, devserver.port, **websocket)
    if admin_port is not None:
        cfg["admin"] = {"Port": admin_port, **(admin_settings or {})}
    p = gateway.start_gateway(str(tmp_path), cfg)
    if admin_port is not None:
        p.wait_line("Admin address: ")
        gateway.wait_for_port(admin_port, p.proc)
        p.admin = f"http://127.0.0.1:{admin_port}"
    return p


def expect_arrivals(devserver, method):
    """From now on, an awaitable wait(n) for n more arrivals of `method` at the devserver: the
    calls have reached the backend."""
    base = devserver.count_lines(gateway.arrivals(method))

    async def wait(n):
        await asyncio.to_thread(gateway.wait_arrived, devserver, method, base + n)
    return wait


def body(method, *params, id=1):
    return json.dumps({"protocol": "jsonrpc", "id": id, "body": {"method": method, "params": list(params)}})


def upgrade_request(port, extra=""):
    return (f"GET /rpc HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n{extra}\r\n").encode()


def read_reply(sock, deadline=10.0):
    """Reads one HTTP reply head and its Content-Length body: (status, headers, body)."""
    sock.settimeout(deadline)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed after {data!r}")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, headers, rest[:length].decode()


def raw_upgrade(port, extra=""):
    """Sends an upgrade request on a new socket and reads the reply; the socket stays open."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(upgrade_request(port, extra))
    return s, read_reply(s)


def closed_within(sock, seconds):
    """Whether the peer ends the connection within `seconds` (a reply, if any, is skipped)."""
    sock.settimeout(seconds)
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            if not sock.recv(65536):
                return True
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True
    return False


def http_get(url, timeout=10):
    """(status, body) of a GET, errors included."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
