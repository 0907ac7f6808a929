"""What a rolling restart relies on: a draining gateway runs nothing it can no longer answer."""

import base64
import json
import os
import signal
import socket
import struct

import cluster
import load


def upgrade(port):
    """A WebSocket client on a bare socket, which can send what a library would refuse to."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += s.recv(1)  # no further: the frames after the head are read as frames
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


def send_frame(s, opcode, payload):
    mask = os.urandom(4)
    assert len(payload) < 126
    s.sendall(bytes([0x80 | opcode, 0x80 | len(payload)]) + mask +
              bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def read_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_frame(s):
    first, second = read_exactly(s, 2)
    n = second & 0x7F
    if n == 126:
        n = struct.unpack("!H", read_exactly(s, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", read_exactly(s, 8))[0]
    return first & 0x0F, read_exactly(s, n)


def call(method, tag):
    return json.dumps({"protocol": "jsonrpc", "id": tag, "body": {"method": method, "params": [tag]}}).encode()


def test_a_call_that_crosses_the_close_frame_is_not_run(tmp_path, devserver):
    """The client's call arrives after the gateway's 1001 close went out (as when both send
    at once): no answer may follow a close frame, so the call must not run either."""
    g = cluster.Gateway("gw", str(tmp_path), devserver.port, {"DrainTimeout": cluster.DRAIN_TIMEOUT}).start()
    try:
        s = upgrade(g.port)
        send_frame(s, 1, call("echo.before-close", "1"))
        assert read_frame(s) == (1, b'{"protocol":"jsonrpc","id":"1","body":{"result":"1"}}')
        g.proc.proc.send_signal(signal.SIGTERM)
        opcode, payload = read_frame(s)
        while opcode == 9:  # a ping may come first
            opcode, payload = read_frame(s)
        assert (opcode, payload[:2]) == (8, struct.pack("!H", 1001)), (opcode, payload)
        send_frame(s, 1, call("echo.after-close", "2"))
        send_frame(s, 8, struct.pack("!H", 1001))
        frames = []
        try:
            while True:
                frames.append(read_frame(s))
        except (EOFError, ConnectionResetError):
            pass
        s.close()
        assert g.proc.wait(cluster.DRAIN_TIMEOUT + 10) == 0
    finally:
        g.stop()
    assert [f for f in frames if f[0] == 1] == []
    log = devserver.stderr()
    assert " echo.before-close " in log and " echo.after-close " not in log


def test_calls_racing_the_drain_are_answered_or_never_run(tmp_path, devserver):
    """Clients that send their next call the moment an answer comes, when the drain begins:
    a call that got no answer before the 1001 close did not run on the API server."""
    for round in range(2):
        g = cluster.Gateway("gw", str(tmp_path / str(round)), devserver.port,
                            {"DrainTimeout": cluster.DRAIN_TIMEOUT}).start()
        l = load.Load(f"ws://127.0.0.1:{g.port}/rpc", 64, think=0.0005).start()
        try:
            l.wait_until(lambda: l.all_connected(calls=5), "every client answered")
            assert g.drain(cluster.DRAIN_TIMEOUT + 10) == 0
            l.wait_until(lambda: all(c.ends for c in l.callers), "every client closed")
        finally:
            l.stop()
            g.stop()
        assert cluster.lost_calls(l.callers, devserver) == []
        assert all(c.ends == [1001] for c in l.callers), [c.ends for c in l.callers]
