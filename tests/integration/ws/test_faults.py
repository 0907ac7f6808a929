"""Faults end only the client they come from: framing violations, vanishing peers, descriptors."""

import asyncio
import resource
import socket
import struct
import time

import pytest
import websockets

from conftest import DEADLINE, sanitized, close_code, connect, frame, handshake_request, raw_ws, read_frame, recv_until


def client_id(server, n=1):
    return server.wait_log("^connected ", count=n)[n - 1].split()[1]


def echo_works(server):
    async def run():
        async with websockets.connect(server.url()) as ws:
            await ws.send('{"protocol":"echo","id":"ok"}')
            return await asyncio.wait_for(ws.recv(), 5)

    return asyncio.run(run()) == '{"protocol":"echo","id":"ok","body":null}'


VIOLATIONS = [
    ("unmasked frame", frame(1, b"hi", mask=False)),
    ("reserved bits", frame(1, b"hi", rsv=4)),
    ("unknown opcode", frame(3, b"hi")),
    ("long control frame", frame(9, b"x" * 126)),
    ("fragmented control frame", frame(9, b"x", fin=False)),
    ("continuation without start", frame(0, b"x")),
    ("new message inside a fragmented one", frame(1, b"a", fin=False) + frame(1, b"b")),
    ("invalid close code", frame(8, struct.pack("!H", 999))),
    ("close code 5000", frame(8, struct.pack("!H", 5000))),
    ("close code 65535 with text", frame(8, struct.pack("!H", 65535) + b"bye")),
    ("invalid utf8 in close reason", frame(8, struct.pack("!H", 1000) + b"\xff")),
    ("invalid utf8 text", frame(1, b'{"protocol":"echo","id":"\xff"}')),
    ("garbage", b"\x00\xffGARBAGE" * 10),
    ("64-bit length with its top bit set", frame(2, b"", length=1 << 63)[:14]),
]


@pytest.mark.parametrize("name,data", VIOLATIONS, ids=[v[0] for v in VIOLATIONS])
def test_protocol_violation_ends_only_that_client_without_error_listener(server, name, data):
    s = raw_ws(server)
    cid = client_id(server)
    s.sendall(data)
    op, payload = read_frame(s)
    assert op == 8
    # Beast's codes: 1007 for bad UTF-8 in a text message, 1002 otherwise.
    assert close_code(payload) == (1007 if name == "invalid utf8 text" else 1002)
    server.wait_log(f"^disconnected {cid}$")
    assert not [l for l in server.log() if l.startswith(f"error {cid}")]
    assert echo_works(server)


def test_oversized_frame_header_gets_1009(server):
    s = raw_ws(server)
    s.sendall(frame(2, b"", length=1 << 62)[:14])
    op, payload = read_frame(s)
    assert op == 8 and close_code(payload) == 1009
    assert echo_works(server)


# A message of more frames than a 1024-byte limit allows (64) fails as too big, also when
# every frame is empty, instead of keeping the reader busy for good.
@pytest.mark.parametrize("each", [b"", b"x"], ids=["empty", "one byte"])
def test_a_message_of_too_many_frames_gets_1009(server, each):
    s = raw_ws(server)
    s.sendall(frame(1, each, fin=False) + frame(0, each, fin=False) * 64)
    op, payload = read_frame(s)
    assert op == 8 and close_code(payload) == 1009
    assert echo_works(server)


def test_a_message_of_as_many_frames_as_allowed_is_handled(server):
    s = raw_ws(server)
    body = b'{"protocol":"echo","id":1,"body":"' + b"x" * 61 + b'"}'
    parts = [body[i:i + 1] for i in range(63)] + [body[63:]]
    s.sendall(b"".join(frame(0 if i else 1, p, fin=i == len(parts) - 1) for i, p in enumerate(parts)))
    op, payload = read_frame(s)
    assert op == 1 and payload.startswith(b'{"protocol":"echo","id":1')


def test_peer_that_never_closes_after_close_frame_is_dropped(server):
    s = raw_ws(server)
    cid = client_id(server)
    s.sendall(frame(8, struct.pack("!H", 1000)))
    assert read_frame(s)[0] == 8
    # The server half-closed; the client keeps its side open, yet the server lets go.
    assert read_frame(s) is None
    server.wait_log(f"^disconnected {cid}$", timeout=5)


# The teardown after a close lingers about a second for the peer's end, and no longer when
# the peer keeps sending: after a peer's close, and after a 1009.
@pytest.mark.parametrize("ending", [frame(8, struct.pack("!H", 1000)), frame(2, b"x" * 2000)],
                         ids=["peer's close", "message too big"])
def test_peer_that_keeps_sending_after_the_close_is_dropped(server, ending):
    s = raw_ws(server)
    cid = client_id(server)
    s.sendall(ending)
    assert read_frame(s)[0] == 8
    chunk = frame(2, b"y" * 1000) * 200
    start = time.monotonic()
    gone = False
    while not gone and time.monotonic() - start < DEADLINE:
        try:
            s.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            gone = True
    assert gone
    server.wait_log(f"^disconnected {cid}$", timeout=5)
    assert echo_works(server)


def test_client_vanishing_mid_response(server):
    s = raw_ws(server)
    cid = client_id(server)
    s.sendall(frame(1, b'{"protocol":"slow","id":1,"body":200}'))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()  # reset
    server.wait_log(f"^disconnected {cid}$")
    server.wait_log("^slow answer 200$")  # the late answer, after the client is gone
    assert echo_works(server)


@pytest.mark.parametrize("deadline", [
    ["--write-timeout-ms=300"],
    # No write deadline: the ping stuck behind the blocked response misses its own.
    ["--ping-period-ms=200", "--ping-timeout-ms=300"],
])
def test_client_that_never_reads_is_dropped(server_factory, deadline):
    server = server_factory(*deadline, "--max-message-size=1100000")
    s = raw_ws(server)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    cid = client_id(server)
    body = '"' + "x" * 1000000 + '"'
    msg = ('{"protocol":"echo","id":1,"body":%s}' % body).encode()
    try:
        for _ in range(40):
            s.sendall(frame(1, msg))
    except (BrokenPipeError, ConnectionResetError):
        pass
    server.wait_log(f"^disconnected {cid}$", timeout=15)
    assert not [l for l in server.log() if l.startswith(f"error {cid}")]
    assert echo_works(server)


def test_http_garbage_and_half_open_connections(server):
    # Half-open TCP connections that never send a byte do not block others.
    idle = [connect(server) for _ in range(20)]
    s = connect(server)
    s.sendall(b"\x16\x03\x01 not http at all\r\n\r\n")
    assert recv_until(s, b"Bad Request").startswith(b"HTTP/1.1 400 Bad Request")
    assert echo_works(server)
    for i in idle:
        i.close()


def test_no_descriptor_left_behind(server):
    def churn():
        socks = []
        for i in range(30):
            s = raw_ws(server)
            if i % 3 == 0:
                s.sendall(frame(8, struct.pack("!H", 1000)))
            elif i % 3 == 1:
                s.sendall(b"\xff" * 10)
            socks.append(s)
        for s in socks:
            s.close()

    churn()
    server.wait_log("^disconnected ", count=30)
    # The base once the server holds no connection any more, only its listener.
    deadline = time.monotonic() + DEADLINE
    while server.open_connections() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not server.open_connections()
    base = server.fd_count()
    churn()
    server.wait_log("^disconnected ", count=60)
    deadline = time.monotonic() + DEADLINE
    while server.fd_count() > base and time.monotonic() < deadline:
        time.sleep(0.05)
    assert server.fd_count() <= base


def test_faulty_clients_leave_nothing_behind(server_factory):
    """All kinds of endings, then a clean stop: the sanitizer build reports any leak."""
    server = server_factory("--ping-period-ms=20", "--read-timeout-ms=2000", leaks=True)
    endings = [
        lambda s: s.sendall(frame(8, struct.pack("!H", 1000))),
        lambda s: s.sendall(b"\xff" * 10),
        lambda s: s.sendall(frame(1, b'{"protocol":"slow","id":1,"body":50}')),
        lambda s: s.sendall(frame(1, b"x" * 2000)),
        lambda s: s.sendall(frame(1, b'{"protocol":"throw"}')),
        lambda s: s.shutdown(socket.SHUT_WR),
        lambda s: None,
    ]
    socks = []
    for i in range(35):
        s = raw_ws(server)
        endings[i % len(endings)](s)
        socks.append(s)
    slow = sum(1 for i in range(35) if i % len(endings) == 2)
    server.wait_log("^slow call 50$", count=slow)  # those calls are under way
    for s in socks:
        s.close()
    server.wait_log("^disconnected ", count=35)
    server.wait_log("^slow answer 50$", count=slow)  # and their late answers came
    server.stop()


def test_out_of_descriptors_accepting_backs_off_and_recovers(server_factory):
    if sanitized():
        pytest.skip("the sanitizer runtime itself fails without free descriptors")
    def few_files():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    server = server_factory(preexec=few_files)
    socks = []
    try:
        for _ in range(80):
            socks.append(connect(server))
        server.wait_log(r"^http: Accept error: .*; retrying in \d+ms$")
    finally:
        for s in socks:
            s.close()
    deadline = time.monotonic() + DEADLINE
    while True:
        try:
            assert echo_works(server)
            break
        except (OSError, websockets.InvalidHandshake, asyncio.TimeoutError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
