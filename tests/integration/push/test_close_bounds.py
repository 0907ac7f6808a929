"""A close the gateway starts ends in bounded time whatever the peer does: a peer that never
answers the close frame, keeps sending data instead, or never reads what is written before the
frame, loses its connection once the close handshake's five seconds are up, with no read or write
deadline set."""

import base64
import json
import os
import socket
import struct
import time

import pytest

import frames
import gateway
import push
from frames import frame
from push import Api, call_body


def handshake(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=gateway.DEADLINE)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /rpc HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
               f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n").encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        byte = s.recv(1)
        assert byte, head
        head += byte
    assert head.startswith(b"HTTP/1.1 101 "), head
    return s


def read_frame(s):
    """(opcode, payload), skipping pings; None at the end of the stream."""
    while True:
        got = frames.read_frame(s)
        if got is None or got[0] != 9:
            return got


def client_id(s):
    s.sendall(frame(1, call_body("meta.x", id="meta").encode()))
    op, payload = read_frame(s)
    assert op == 1, payload
    return json.loads(json.loads(payload)["body"]["result"])["x-tavrin-client-id"][0]


def deleted(p, api):
    """A client whose close the gateway started; the close frame is read."""
    s = handshake(p.port)
    cid = client_id(s)
    status, _, _ = api.request("DELETE", f"/connections/{cid}")
    assert status == 204
    op, payload = read_frame(s)
    assert op == 8 and struct.unpack("!H", payload[:2])[0] == 4000
    return s, cid


def wait_gone(p, cid):
    """Waits until the registry no longer holds the client."""
    api = Api(p)
    try:
        end = time.monotonic() + gateway.DEADLINE
        while api.request("GET", f"/connections/{cid}")[0] != 404:
            assert time.monotonic() < end, f"{cid} still registered"
            time.sleep(0.02)
    finally:
        api.close()


def ended(s):
    """Whether the gateway let go: the end of the stream or a reset, within the deadline."""
    try:
        while s.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def test_a_peer_that_never_answers_our_close_is_let_go(tmp_path, devserver):
    p = push.start(tmp_path, devserver)
    api = Api(p)
    try:
        s, cid = deleted(p, api)
        start = time.monotonic()
        assert ended(s)
        print(f"ended {time.monotonic() - start:.2f} s after the close frame")
        wait_gone(p, cid)
    finally:
        api.close()
        p.stop()


# Messages within the limit are read and dropped until the handshake's time is up; one over
# it ends the handshake with a violation, and the linger after it is bounded too.
@pytest.mark.parametrize("size", [1000, 60000], ids=["within the limit", "over the limit"])
def test_a_peer_that_keeps_sending_after_our_close_is_let_go(tmp_path, devserver, size):
    p = push.start(tmp_path, devserver)
    api = Api(p)
    try:
        s, cid = deleted(p, api)
        chunk = frame(2, b"x" * size) * (240000 // size)
        start = time.monotonic()
        sent, gone = 0, False
        # Bounded: until the gateway lets go, or the test's deadline.
        while time.monotonic() - start < gateway.DEADLINE:
            try:
                s.sendall(chunk)
                sent += len(chunk)
            except (BrokenPipeError, ConnectionResetError, socket.timeout):
                gone = True
                break
        assert gone or ended(s), f"still open after {sent} bytes"
        print(f"ended {time.monotonic() - start:.2f} s after the close frame, {sent} bytes sent")
        wait_gone(p, cid)
    finally:
        api.close()
        p.stop()


def test_a_peer_that_never_reads_loses_its_connection_when_the_close_is_asked(tmp_path, devserver):
    """Pushes fill the socket and the queue, so the close frame waits behind a write that never
    ends: the close's five seconds still run from the DELETE. The stuck ping would end it too,
    by its PingTimeout after the first tick (19 s with the default 10 s): here it is made to
    come later than the test waits."""
    p = push.start(tmp_path, devserver, PingTimeout=60)
    api = Api(p)
    try:
        s = handshake(p.port)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        cid = client_id(s)
        body = json.dumps({"fill": "x" * 60000})
        # Bounded: the queue's bytes (1 MiB) refuse more long before this.
        for _ in range(2000):
            status, _, _ = api.push(cid, body)
            if status == 429:
                break
            assert status == 200, status
        assert status == 429
        status, _, _ = api.request("DELETE", f"/connections/{cid}")
        assert status == 204
        start = time.monotonic()
        wait_gone(p, cid)
        print(f"let go {time.monotonic() - start:.2f} s after the close was asked")
        s.close()
    finally:
        api.close()
        p.stop()
