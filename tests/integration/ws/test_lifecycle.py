"""A client's life: closes and their listeners, deadlines, pings, the registry."""

import asyncio
import socket
import struct
import time
import urllib.request

import pytest
import websockets

from conftest import close_code, frame, raw_ws, read_frame


def client_id(server, n=1):
    return server.wait_log("^connected ", count=n)[n - 1].split()[1]


def is_connected(server, cid):
    with urllib.request.urlopen(f"http://{server.addr}/count?{cid}", timeout=5) as r:
        return r.read() == b"true"


@pytest.mark.parametrize("payload,echo_code,error_line", [
    (struct.pack("!H", 1000) + b"bye", 1000, "websocket: close 1000 (normal): bye"),
    (struct.pack("!H", 4000), 4000, "websocket: close 4000"),
    (struct.pack("!H", 4999), 4999, "websocket: close 4999"),
    # Without a code the peer gets Beast's answer (1000); the listeners see 1005.
    (b"", 1000, "websocket: close 1005 (no status)"),
    (struct.pack("!H", 1001), 1001, None),
])
def test_peer_close_is_echoed_and_error_listeners_run_except_for_1001(
        server, payload, echo_code, error_line):
    s = raw_ws(server)
    cid = client_id(server)
    s.sendall(frame(8, payload))
    op, reply = read_frame(s)
    assert op == 8 and close_code(reply) == echo_code
    assert read_frame(s) is None
    server.wait_log(f"^disconnected {cid}$")
    log = server.log()
    errors = [l for l in log if l.startswith(f"error {cid}")]
    if error_line is None:
        assert errors == []
    else:
        assert errors == [f"error {cid} {error_line}"]
        # Error listeners run before the disconnect listeners.
        assert log.index(errors[0]) < log.index(f"disconnected {cid}")
    assert len([l for l in log if l == f"disconnected {cid}"]) == 1


def test_end_of_stream_without_close_frame_is_1006(server):
    s = raw_ws(server)
    cid = client_id(server)
    s.shutdown(socket.SHUT_WR)
    server.wait_log(f"^disconnected {cid}$")
    assert f"error {cid} websocket: close 1006 (abnormal closure): unexpected EOF" in server.log()


def test_websockets_client_close_1000(server):
    async def run():
        async with websockets.connect(server.url()) as ws:
            await ws.send('{"protocol":"echo","id":1}')
            await ws.recv()

    asyncio.run(run())
    cid = client_id(server)
    server.wait_log(f"^disconnected {cid}$")
    assert f"error {cid} websocket: close 1000 (normal)" in server.log()


def test_is_connected_while_registered_only(server):
    s = raw_ws(server)
    cid = client_id(server)
    assert is_connected(server, cid)
    s.close()
    server.wait_log(f"^disconnected {cid}$")
    assert not is_connected(server, cid)


def test_idle_client_without_read_timeout_stays(server_factory):
    server = server_factory("--ping-period-ms=100")
    s = raw_ws(server)
    cid = client_id(server)
    # Answer no pings for a while: nothing ends the connection.
    deadline = time.monotonic() + 0.6
    while time.monotonic() < deadline:
        assert read_frame(s)[0] == 9
    assert is_connected(server, cid)


def test_read_timeout_disconnects_silent_client_without_error_listener(server_factory):
    server = server_factory("--read-timeout-ms=300")
    # Taken before the connection: the deadline runs from the upgrade, so it cannot end
    # sooner than this, however long the wait for the client's identifier takes.
    start = time.monotonic()
    s = raw_ws(server)
    cid = client_id(server)
    assert read_frame(s) is None
    assert time.monotonic() - start >= 0.25
    server.wait_log(f"^disconnected {cid}$")
    assert not [l for l in server.log() if l.startswith("error ")]


def test_messages_and_pongs_extend_the_read_deadline(server_factory):
    server = server_factory("--read-timeout-ms=1000", "--pong-timeout-ms=1000")
    s = raw_ws(server)
    cid = client_id(server)
    # Pongs every 200 ms keep the client for well over the read timeout (each one with a
    # margin of 800 ms, for a loaded machine).
    for _ in range(8):
        time.sleep(0.2)
        s.sendall(frame(10, b"pong"))
    s.sendall(frame(1, b'{"protocol":"echo","id":1}'))
    assert read_frame(s) == (1, b'{"protocol":"echo","id":1,"body":null}')
    assert is_connected(server, cid)
    # Then silence ends it.
    assert read_frame(s) is None
    server.wait_log(f"^disconnected {cid}$")


def test_pongs_move_nothing_without_read_timeout(server_factory):
    # Pong timeout is tiny, but with no read timeout pongs set no deadline.
    server = server_factory("--pong-timeout-ms=1")
    s = raw_ws(server)
    cid = client_id(server)
    s.sendall(frame(10, b"x"))
    time.sleep(0.3)
    s.sendall(frame(1, b'{"protocol":"echo","id":1}'))
    assert read_frame(s)[0] == 1
    assert is_connected(server, cid)


def test_slow_handler_does_not_trip_the_read_deadline(server_factory):
    server = server_factory("--read-timeout-ms=300")
    s = raw_ws(server)
    s.sendall(frame(1, b'{"protocol":"slow","id":1,"body":600}'))
    assert read_frame(s) == (1, b'{"protocol":"slow","id":1,"body":600}')


def test_pings_go_out_every_period_with_empty_payload(server_factory):
    server = server_factory("--ping-period-ms=100")
    s = raw_ws(server)
    times = []
    while len(times) < 6:
        op, payload = read_frame(s)
        assert (op, payload) == (9, b"")
        times.append(time.monotonic())
    gaps = [b - a for a, b in zip(times, times[1:])]
    # Cadence, not speed: the mean gap is near the period.
    assert 0.05 < sum(gaps) / len(gaps) < 0.3


def test_no_ping_after_destroy(server_factory):
    server = server_factory("--ping-period-ms=50")
    s = raw_ws(server)
    cid = client_id(server)
    assert read_frame(s)[0] == 9
    s.sendall(frame(8, struct.pack("!H", 1000)))
    frames = []
    while True:
        f = read_frame(s)
        if f is None:
            break
        frames.append(f[0])
    server.wait_log(f"^disconnected {cid}$")
    # Pings may precede the close answer, none follows it.
    assert frames[-1] == 8


def test_two_requests_back_to_back_answered_in_order(server):
    s = raw_ws(server)
    s.sendall(frame(1, b'{"protocol":"slow","id":1,"body":100}') +
              frame(2, b'{"protocol":"echo","id":2}'))
    assert read_frame(s) == (1, b'{"protocol":"slow","id":1,"body":100}')
    assert read_frame(s) == (1, b'{"protocol":"echo","id":2,"body":null}')


def test_concurrent_clients(server_factory):
    server = server_factory("--threads=4")

    async def client(n):
        async with websockets.connect(server.url()) as ws:
            for i in range(30):
                await ws.send(f'{{"protocol":"echo","id":[{n},{i}],"body":{{"n": {n}}}}}')
            got = [await asyncio.wait_for(ws.recv(), 10) for _ in range(30)]
            assert got == [f'{{"protocol":"echo","id":[{n},{i}],"body":{{"n":{n}}}}}'
                           for i in range(30)]

    async def run():
        await asyncio.gather(*(client(n) for n in range(40)))

    asyncio.run(run())
    server.wait_log("^disconnected ", count=40)


def test_disconnect_from_another_thread_during_handle(server):
    s = raw_ws(server)
    cid = client_id(server)
    s.sendall(frame(1, ('{"protocol":"disconnect","id":1,"body":"%s"}' % cid).encode()))
    # The connection is closed from outside; the late answer finds it gone.
    while read_frame(s) is not None:
        pass
    server.wait_log(f"^disconnected {cid}$")
    server.wait_log("^disconnect answer$")
    assert len([l for l in server.log() if l == f"disconnected {cid}"]) == 1
    assert not [l for l in server.log() if l.startswith(f"error {cid}")]


def test_answers_racing_from_other_threads(server_factory):
    """Handlers that answer from another thread at once, many calls in flight."""
    server = server_factory("--threads=2")

    async def client(n):
        async with websockets.connect(server.url()) as ws:
            for _ in range(10):
                for i in range(10):
                    await ws.send(f'{{"protocol":"race","id":[{n},{i}],"body":{i}}}')
                got = [await asyncio.wait_for(ws.recv(), 10) for _ in range(10)]
                assert got == [f'{{"protocol":"race","id":[{n},{i}],"body":{i}}}' for i in range(10)]

    async def run():
        await asyncio.gather(*(client(n) for n in range(30)))

    asyncio.run(run())
