"""The upgrade: refused handshakes, token lists, the origin check, the 101 reply."""

import asyncio
import re

import pytest
import websockets

from conftest import ACCEPT, KEY, connect, handshake_request, recv_all, recv_until

BAD = "websocket: not a websocket handshake: "

REFUSALS = [
    # (request, status handed to OnError, reason)
    (dict(method="POST"), 405, BAD + "request method is not GET"),
    (dict(connection=None), 400, BAD + "'upgrade' token not found in 'Connection' header"),
    (dict(connection="keep-alive"), 400, BAD + "'upgrade' token not found in 'Connection' header"),
    (dict(upgrade=None), 400, BAD + "'websocket' token not found in 'Upgrade' header"),
    (dict(version="12"), 400,
     "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"),
    (dict(version=None), 400,
     "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"),
    (dict(key=None), 400, BAD + "`Sec-Websocket-Key' header is missing or blank"),
    (dict(key=""), 400, BAD + "`Sec-Websocket-Key' header is missing or blank"),
    # The method is checked before everything else.
    (dict(method="PUT", connection=None, upgrade=None, key=None), 405,
     BAD + "request method is not GET"),
]


@pytest.mark.parametrize("request_args,status,reason", REFUSALS)
def test_refused_handshake_gets_503_plain_text(server, request_args, status, reason):
    s = connect(server)
    s.sendall(handshake_request(**request_args))
    reply = recv_until(s, reason.encode() + b"\n").decode()
    head, body = reply.split("\r\n\r\n", 1)
    assert head.startswith("HTTP/1.1 503 Service Unavailable\r\n")
    assert "Content-Type: text/plain; charset=utf-8" in head
    assert "X-Content-Type-Options: nosniff" in head
    assert body == f"Websocket Error: {reason}\n"
    server.wait_log(re.escape(f"onerror {status} {reason}"))
    # The HTTP connection stays usable after a refusal.
    s.sendall(b"GET /none HTTP/1.1\r\nHost: x\r\n\r\n")
    assert b"404 page not found" in recv_until(s, b"found\n")
    assert not [l for l in server.log() if l.startswith("connected")]


def test_tokens_are_lists_compared_without_case(server):
    s = connect(server)
    s.sendall(handshake_request(connection="keep-alive, UPGRADE", upgrade="WebSocket",
                                version="8, 13"))
    reply = recv_until(s, b"\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 101 ")


def test_origin_check_refuses_with_403(server_factory):
    server = server_factory("--deny-origin=http://evil.example")
    s = connect(server)
    s.sendall(handshake_request(extra="Origin: http://evil.example\r\n"))
    body = recv_until(s, b"allowed\n").split(b"\r\n\r\n", 1)[1]
    assert body == b"Websocket Error: websocket: 'Origin' header value not allowed\n"
    server.wait_log("onerror 403 websocket: 'Origin' header value not allowed")
    # Other origins, and none, pass.
    for extra in ["Origin: http://good.example\r\n", ""]:
        s = connect(server)
        s.sendall(handshake_request(extra=extra))
        assert recv_until(s, b"\r\n\r\n").startswith(b"HTTP/1.1 101 ")


def test_default_origin_check_accepts_any_origin(server):
    s = connect(server)
    s.sendall(handshake_request(extra="Origin: http://anything.example\r\n"))
    assert recv_until(s, b"\r\n\r\n").startswith(b"HTTP/1.1 101 ")


def test_101_reply_holds_only_the_rfc6455_fields(server):
    s = connect(server)
    s.sendall(handshake_request())
    reply = recv_until(s, b"\r\n\r\n")
    assert reply == (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + ACCEPT.encode() +
                     b"\r\n\r\n")


def test_long_key_gets_its_own_accept_value(server):
    # Beast would refuse keys longer than 24 characters; the upgrade takes any key.
    import base64, hashlib
    key = "x" * 40
    s = connect(server)
    s.sendall(handshake_request(key=key))
    reply = recv_until(s, b"\r\n\r\n").decode()
    want = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
                                         .encode()).digest()).decode()
    assert reply.startswith("HTTP/1.1 101 ")
    assert f"Sec-WebSocket-Accept: {want}\r\n" in reply


def test_data_behind_the_handshake_closes_without_reply(server):
    s = connect(server)
    s.sendall(handshake_request() + b"\x81\x80\x00\x00\x00\x00")
    assert recv_all(s) == b""


def test_identifiers_are_distinct_uuid_v4(server):
    async def run():
        async with websockets.connect(server.url()), websockets.connect(server.url()):
            return server.wait_log("^connected ", count=2)

    lines = asyncio.run(run())
    ids = [l.split()[1] for l in lines]
    assert len(set(ids)) == 2
    for i in ids:
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", i)


def test_duplicate_identifier_is_refused_and_first_client_goes_on(server_factory):
    server = server_factory("--fixed-id=same")

    async def run():
        first = await websockets.connect(server.url())
        # The 101 goes out before the registry takes the client: without this wait the second
        # connection, on another thread, may be registered first.
        server.wait_log("^connected same$")
        second = await websockets.connect(server.url())
        server.wait_log(r"^ID of Client\[same\] is exist already$")
        # The refused connection is closed.
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(second.recv(), 30)
        await first.send('{"protocol":"echo","id":1,"body":"still here"}')
        assert await first.recv() == '{"protocol":"echo","id":1,"body":"still here"}'
        await first.close()
        server.wait_log("^disconnected same$")
        # The registry accepts the identifier again once it is free.
        third = await websockets.connect(server.url())
        await third.send('{"protocol":"echo","id":2}')
        assert await third.recv() == '{"protocol":"echo","id":2,"body":null}'
        await third.close()

    asyncio.run(run())
    # The server notices the last close on its own time.
    server.wait_log("^disconnected same$", count=2)
    assert len([l for l in server.log() if l == "connected same"]) == 2
    assert len([l for l in server.log() if l == "disconnected same"]) == 2
