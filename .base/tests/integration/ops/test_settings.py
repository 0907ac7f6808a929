"""The operations settings one by one: off, they change nothing; on, they do what they say."""

import asyncio
import json
import resource
import select
import signal
import socket
import time

import pytest
import websockets

import gateway
import ops


# ---- every setting at its default -------------------------------------------------------

def origin_from_anywhere(p):
    s, (status, _, _) = ops.raw_upgrade(p.port, "Origin: https://evil.example\r\n")
    s.close()
    return status == 101


def many_clients(p):
    async def go():
        conns = [await websockets.connect(p.url) for _ in range(20)]
        answers = []
        for ws in conns:
            await ws.send(ops.body("echo.x", "ok"))
            answers.append(json.loads(await ws.recv())["body"]["result"])
        for ws in conns:
            await ws.close()
        return answers == ["ok"] * 20
    return ops.run(go())


def idle_connection_kept(p):
    # Nothing sent for a while, then a request: still answered.
    with socket.create_connection(("127.0.0.1", p.port), timeout=10) as s:
        time.sleep(1.5)
        s.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
        return ops.read_reply(s)[0] == 404


def sigterm_kills(p):
    p.proc.send_signal(signal.SIGTERM)
    return p.wait() == -signal.SIGTERM and "Draining" not in p.stderr()


def no_admin_listener(p):
    return "Admin address" not in p.stderr()


@pytest.mark.parametrize("check", [origin_from_anywhere, many_clients, idle_connection_kept,
                                   no_admin_listener, sigterm_kills])
def test_defaults_keep_todays_behaviour(tmp_path, devserver, check):
    p = ops.start(tmp_path, devserver)
    try:
        assert check(p)
    finally:
        p.stop()


# ---- handshake time-out -----------------------------------------------------------------

@pytest.fixture
def timed(tmp_path, devserver):
    port = gateway.free_port()
    p = ops.start(tmp_path, devserver, admin_port=port, HandshakeTimeout=2)
    yield p
    p.stop()


def test_handshake_timeout_closes_half_heads_and_idle_keep_alive(timed):
    # Half a request head: closed once the two seconds are up.
    half = socket.create_connection(("127.0.0.1", timed.port), timeout=10)
    half.sendall(b"GET /rpc HTTP/1.1\r\nHost: x\r\n")
    # A complete request, answered, then idle on keep-alive: the time counts again from the
    # end of the response.
    idle = socket.create_connection(("127.0.0.1", timed.port), timeout=10)
    time.sleep(0.6)
    idle.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
    assert ops.read_reply(idle)[0] == 404
    assert ops.closed_within(half, 5)
    assert ops.closed_within(idle, 5)
    half.close()
    idle.close()
    assert ops.http_get(timed.admin + "/metrics")[1].count("\ntavrin_handshake_timeouts_total 2\n") == 1


def test_handshake_timeout_spares_requests_in_time_and_upgraded_clients(timed):
    async def go():
        async with websockets.connect(timed.url) as ws:
            # Well past the time-out: an upgraded client is no longer timed.
            await asyncio.sleep(3)
            await ws.send(ops.body("echo.x", "late"))
            return json.loads(await ws.recv())["body"]["result"]
    assert ops.run(go()) == "late"
    # Requests 0.5 s apart for 3 s: each answer starts the 2 s again (a margin of 1.5 s each,
    # for a loaded machine).
    with socket.create_connection(("127.0.0.1", timed.port), timeout=10) as s:
        for _ in range(6):
            time.sleep(0.5)
            s.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
            assert ops.read_reply(s)[0] == 404


# ---- the admin port under slow clients -------------------------------------------------

ADMIN_CAP = 64


def few_files():
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))


def peer_closed(sock):
    """Whether the peer has ended the connection, without waiting."""
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    if not poller.poll(0):
        return False
    try:
        return sock.recv(65536) == b""
    except ConnectionResetError:
        return True


@pytest.mark.parametrize("setting, seconds", [(0, 10), (2, 2)])
def test_slow_clients_on_the_admin_port_are_capped_and_timed_out(tmp_path, devserver, setting, seconds):
    # More half requests than the gateway has descriptors: without a cap and a time-out they
    # would hold them all, and neither the public port nor /healthz would answer.
    admin = gateway.free_port()
    cfg = gateway.gateway_config(gateway.free_port(), devserver.port, HandshakeTimeout=setting)
    cfg["admin"] = {"Port": admin}
    p = gateway.start_gateway(str(tmp_path), cfg, preexec=few_files)
    half, late = [], socket.socket()
    try:
        p.wait_line("Admin address: ")
        gateway.wait_for_port(admin, p.proc)
        # A client that has sent a request keeps its connection while slow ones come and go.
        kept = socket.create_connection(("127.0.0.1", admin), timeout=10)
        half.append(kept)
        kept.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        assert ops.read_reply(kept)[0] == 200
        for _ in range(400):
            s = socket.create_connection(("127.0.0.1", admin), timeout=10)
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
            half.append(s)
        # The newest: its close shows when the time-out fell.
        late = socket.create_connection(("127.0.0.1", admin), timeout=10)
        opened = time.monotonic()
        late.sendall(b"GET /healthz HTTP/1.1\r\n")
        assert ops.http_get(f"http://127.0.0.1:{admin}/healthz") == (200, "ok")
        if seconds > 5:  # ample for the flood before its time-out
            kept.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            assert ops.read_reply(kept)[0] == 200

        async def call():
            async with websockets.connect(p.url) as ws:
                await ws.send(ops.body("echo.x", "public"))
                return json.loads(await ws.recv())["body"]["result"]
        assert ops.run(call()) == "public"
        # Every one but the newest is closed to make room for the next.
        end = time.monotonic() + gateway.DEADLINE
        while sum(not peer_closed(s) for s in half) > ADMIN_CAP and time.monotonic() < end:
            time.sleep(0.05)
        assert sum(not peer_closed(s) for s in half) <= ADMIN_CAP
        # The rest are closed at the head time-out, counted from their accept.
        for s in half:
            assert ops.closed_within(s, seconds + gateway.DEADLINE)
        assert ops.closed_within(late, seconds + gateway.DEADLINE)
        assert time.monotonic() - opened > seconds - 0.5
        # Not the public port's time-outs.
        assert "\ntavrin_handshake_timeouts_total 0\n" in ops.http_get(f"http://127.0.0.1:{admin}/metrics")[1]
        assert p.proc.poll() is None
    finally:
        for s in half + [late]:
            s.close()
        p.stop()


# ---- connection limit -------------------------------------------------------------------

def test_connection_limit_refuses_beyond_and_frees_slots(tmp_path, devserver):
    admin = gateway.free_port()
    p = ops.start(tmp_path, devserver, admin_port=admin, MaxConnections=2)
    try:
        first, (s1, _, _) = ops.raw_upgrade(p.port)
        second, (s2, _, _) = ops.raw_upgrade(p.port)
        assert (s1, s2) == (101, 101)
        third, (status, headers, text) = ops.raw_upgrade(p.port)
        assert (status, text) == (503, "Websocket Error: too many connections\n")
        assert headers["retry-after"] == "1"
        third.close()
        # A closed client frees its slot.
        first.close()
        # Until the gateway has seen the close, a retry is refused too: each one counts.
        refused = 1
        for _ in range(100):
            again, (status, _, _) = ops.raw_upgrade(p.port)
            if status == 101:
                break
            refused += 1
            again.close()
            time.sleep(0.05)
        assert status == 101
        again.close()
        second.close()
        page = ops.http_get(p.admin + "/metrics")[1]
        assert f"\ntavrin_connection_limit_refused_total {refused}\n" in page
        assert f'\ntavrin_websocket_handshakes_refused_total{{status="503"}} {refused}\n' in page
    finally:
        p.stop()


# ---- origin allow-list ------------------------------------------------------------------

REFUSED = "Websocket Error: websocket: 'Origin' header value not allowed\n"


def start_guarded(tmp_path, devserver):
    return ops.start(tmp_path, devserver, admin_port=gateway.free_port(),
                     AllowedOrigins=["https://app.example.com", "https://*.example.org"])


@pytest.fixture(scope="module")
def guarded(tmp_path_factory, devserver):
    p = start_guarded(tmp_path_factory.mktemp("origins"), devserver)
    yield p
    p.stop()


ORIGINS = [
    ("https://app.example.com", True),
    ("HTTPS://App.Example.COM", True),
    ("http://app.example.com", False),
    ("https://app.example.com:8443", False),
    ("https://other.example.com", False),
    ("https://a.example.org", True),
    ("https://A.Example.Org", True),
    ("https://example.org", False),
    ("https://a.b.example.org", False),
    ("null", False),
    (None, True),
]


def upgrade_with_origin(p, origin, allowed):
    extra = f"Origin: {origin}\r\n" if origin is not None else ""
    s, (status, _, text) = ops.raw_upgrade(p.port, extra)
    s.close()
    if allowed:
        assert status == 101
    else:
        assert (status, text) == (503, REFUSED)


@pytest.mark.parametrize("origin, allowed", ORIGINS)
def test_origin_allow_list(guarded, origin, allowed):
    upgrade_with_origin(guarded, origin, allowed)


def test_refused_origins_are_told_to_on_error_with_403(tmp_path, devserver):
    # Every refusal goes through OnError with 403, which the metrics count: on a gateway of
    # its own, so the count holds whichever tests ran before.
    p = start_guarded(tmp_path, devserver)
    try:
        for origin, allowed in ORIGINS:
            upgrade_with_origin(p, origin, allowed)
        refused = sum(1 for _, allowed in ORIGINS if not allowed)
        page = ops.http_get(p.admin + "/metrics")[1]
    finally:
        p.stop()
    assert f'\ntavrin_websocket_handshakes_refused_total{{status="403"}} {refused}\n' in page
