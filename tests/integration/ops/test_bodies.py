"""Request bodies: the public port reads at most 64 KiB of one (no route of it reads one), the
admin port what a push may carry; with a handshake time-out the body falls under it too."""

import socket

import pytest

import gateway
import ops


@pytest.fixture(scope="module")
def both(tmp_path_factory, devserver):
    admin = gateway.free_port()
    p = ops.start(tmp_path_factory.mktemp("bodies"), devserver, admin_port=admin)
    p.admin_port = admin
    yield p
    p.stop()


def post(port, length, chunked=False):
    """A POST to a path no route serves, with a body of `length` bytes: the reply's status."""
    with socket.create_connection(("127.0.0.1", port), timeout=gateway.DEADLINE) as s:
        if chunked:
            head = "POST /nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            body = b"".join(b"%x\r\n" % 4096 + b"b" * 4096 + b"\r\n" for _ in range(length // 4096)) + b"0\r\n\r\n"
        else:
            head = f"POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: {length}\r\n\r\n"
            body = b"b" * length
        s.sendall(head.encode())
        try:
            s.sendall(body)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return ops.read_reply(s)[0]


@pytest.mark.parametrize("port, length, chunked, status", [
    ("public", 65536, False, 404),
    ("public", 65537, False, 413),
    ("public", 65536, True, 404),
    ("public", 69632, True, 413),
    ("admin", 1 << 20, False, 404),
    ("admin", (1 << 20) + 1, False, 413),
])
def test_bodies_beyond_the_ports_limit_get_413(both, port, length, chunked, status):
    assert post(both.port if port == "public" else both.admin_port, length, chunked) == status


def test_a_body_that_never_comes_is_timed_out_like_a_head(tmp_path, devserver):
    p = ops.start(tmp_path, devserver, HandshakeTimeout=1)
    try:
        stalled = socket.create_connection(("127.0.0.1", p.port), timeout=10)
        stalled.sendall(b"POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nhalf")
        trickle = socket.create_connection(("127.0.0.1", p.port), timeout=10)
        trickle.sendall(b"POST /nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nb\r\n")
        assert ops.closed_within(stalled, gateway.DEADLINE)
        assert ops.closed_within(trickle, gateway.DEADLINE)
        # A whole request in time is answered.
        with socket.create_connection(("127.0.0.1", p.port), timeout=10) as s:
            s.sendall(b"POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody")
            assert ops.read_reply(s)[0] == 404
    finally:
        p.stop()
