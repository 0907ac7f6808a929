"""Envelopes on the wire: requests and answers, message types, order, size limits."""

import asyncio
import json
import socket

import pytest
import websockets

from conftest import close_code, frame, raw_ws, read_frame


def exchange(server, *messages, read=None):
    """Sends the messages on one connection and returns the responses (one per message)."""
    async def run():
        async with websockets.connect(server.url(), max_size=None) as ws:
            for m in messages:
                await ws.send(m)
            return [await asyncio.wait_for(ws.recv(), 10) for _ in range(read or len(messages))]

    return asyncio.run(run())


CASES = [
    # (request, response)
    ('{"protocol":"echo","id":1,"body":{"a": [1, 2]}}', '{"protocol":"echo","id":1,"body":{"a":[1,2]}}'),
    ('{"protocol":"echo","body":1}', '{"protocol":"echo","id":null,"body":1}'),
    ('{"protocol":"echo","id":null,"body":1}', '{"protocol":"echo","id":null,"body":1}'),
    ('{"protocol":"echo","id":"a<b","body":1}', '{"protocol":"echo","id":"a\\u003cb","body":1}'),
    ('{"protocol":"echo","id":[1, 2, {"x": true}]}', '{"protocol":"echo","id":[1,2,{"x":true}],"body":null}'),
    ('{"protocol":"echo","id":{"k":1.50}}', '{"protocol":"echo","id":{"k":1.50},"body":null}'),
    ('{"PROTOCOL":"echo","Id":7,"bOdY":"x","other":1}', '{"protocol":"echo","id":7,"body":"x"}'),
    ('{"protocol":"echo","id":1,"body":1}{"protocol":"echo","id":2}', '{"protocol":"echo","id":1,"body":1}'),
    ('  {"protocol":"echo","id":1,"id":2}', '{"protocol":"echo","id":2,"body":null}'),
    # Protocol names are looked up as received; "Echo" was registered in lower case.
    ('{"protocol":"Echo","id":1}', '{"protocol":"Echo","id":1,"error":{"code":-32601,"message":"protocol not found: Echo"},"body":null}'),
    ('{"protocol":"fail","id":1,"body":2}', '{"protocol":"fail","id":1,"error":{"code":-32000,"message":"failed on purpose","data":{"why":"test"}},"body":null}'),
    ('{"protocol":"bad","id":3}', None),
]


@pytest.mark.parametrize("request_text,response", CASES)
def test_envelope(server, request_text, response):
    got = exchange(server, request_text)[0]
    if response is None:
        # A handler body that is not JSON becomes an internal error response.
        doc = json.loads(got)
        assert doc["protocol"] == "bad" and doc["id"] == 3 and doc["body"] is None
        assert doc["error"]["code"] == -32603
    else:
        assert got == response


@pytest.mark.parametrize("payload", ["", "garbage", "[1,2]", '{"protocol":1,"id":5}', '{"id":9,', '"text"'])
def test_undecodable_envelope_gets_parse_error_and_connection_stays(server, payload):
    got, after = exchange(server, payload, '{"protocol":"echo","id":2}')
    doc = json.loads(got)
    assert doc["error"]["code"] == -32700
    assert doc["body"] is None
    if payload == '{"protocol":1,"id":5}':
        # What was read before the failure is kept.
        assert doc["id"] == 5
    assert after == '{"protocol":"echo","id":2,"body":null}'
    server.wait_log(".")


def test_text_and_binary_requests_alike_responses_text(server):
    got = exchange(server, b'{"protocol":"echo","id":1}', '{"protocol":"echo","id":2}')
    assert got == ['{"protocol":"echo","id":1,"body":null}', '{"protocol":"echo","id":2,"body":null}']


def test_binary_option_sends_binary_responses(server_factory):
    server = server_factory("--binary")
    got = exchange(server, '{"protocol":"echo","id":1}', b'{"protocol":"nope","id":2}')
    assert got[0] == b'{"protocol":"echo","id":1,"body":null}'
    assert isinstance(got[1], bytes) and b"-32601" in got[1]


def test_responses_keep_request_order(server):
    msgs = [json.dumps({"protocol": "slow", "id": i, "body": d}) for i, d in enumerate([80, 0, 30, 0])]
    got = [json.loads(g)["id"] for g in exchange(server, *msgs)]
    assert got == [0, 1, 2, 3]


def test_body_log_line_only_with_setting(server_factory):
    quiet = server_factory()
    exchange(quiet, '{"protocol":"echo","id":1,"body":"ab"}')
    loud = server_factory("--log-body")
    exchange(loud, '{"protocol":"echo","id":1,"body":"ab"}', '{"protocol":"echo","id":2}')
    loud.wait_log(r"^&\[34 97 98 34\]$")
    loud.wait_log(r"^&\[\]$")
    assert not [l for l in quiet.log() if l.startswith("&[")]


def test_message_of_exactly_the_limit_is_handled_one_more_gets_1009(server):
    # Limit 1024: the envelope padded to exactly 1024 bytes.
    base = '{"protocol":"echo","id":1,"body":""}'
    exact = base.replace('""', '"' + "x" * (1024 - len(base)) + '"')
    assert len(exact) == 1024
    assert exchange(server, exact)[0] == exact
    s = raw_ws(server)
    s.sendall(frame(1, (exact + " ").encode()))
    op, payload = read_frame(s)
    assert op == 8 and close_code(payload) == 1009
    second = server.wait_log("^connected ", count=2)[1].split()[1]
    server.wait_log(f"^disconnected {second}$")
    assert not [l for l in server.log() if l.startswith(f"error {second}")]


def test_limit_counts_the_payload_over_all_frames(server):
    s = raw_ws(server)
    s.sendall(frame(1, b"x" * 600, fin=False) + frame(0, b"y" * 600))
    op, payload = read_frame(s)
    assert op == 8 and close_code(payload) == 1009


def test_fragmented_message_is_one_request(server):
    s = raw_ws(server)
    msg = b'{"protocol":"echo","id":1,"body":[1,2,3]}'
    s.sendall(frame(1, msg[:10], fin=False) + frame(9, b"p") + frame(0, msg[10:]))
    assert read_frame(s) == (10, b"p")
    assert read_frame(s) == (1, b'{"protocol":"echo","id":1,"body":[1,2,3]}')


def test_handler_that_throws_ends_only_its_client(server):
    async def run():
        async with websockets.connect(server.url()) as other:
            async with websockets.connect(server.url()) as ws:
                await ws.send('{"protocol":"throw","id":1}')
                with pytest.raises(websockets.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), 5)
            await other.send('{"protocol":"echo","id":2}')
            return await other.recv()

    assert asyncio.run(run()) == '{"protocol":"echo","id":2,"body":null}'


def _echo(i, body="null"):
    return ('{"protocol":"echo","id":%d,"body":%s}' % (i, body)).encode()


def test_frames_split_or_packed_any_way_read_alike(server_factory):
    """However the bytes arrive: many messages in one write, one message a byte at a time
    with a ping inside, a message far larger than one read."""
    server = server_factory("--max-message-size=1100000")
    s = raw_ws(server)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"".join(frame(1, _echo(i)) for i in range(300)))
    for i in range(300):
        assert read_frame(s) == (1, _echo(i))

    msg = _echo(1000, '"split"')
    data = frame(1, msg[:20], fin=False) + frame(9, b"in between") + frame(0, msg[20:])
    for b in data:
        s.send(bytes([b]))
    assert read_frame(s) == (10, b"in between")
    assert read_frame(s) == (1, msg)

    big = _echo(1001, '"' + "x" * 1000000 + '"')
    s.sendall(frame(1, big) + frame(1, _echo(1002)))
    assert read_frame(s) == (1, big)
    assert read_frame(s) == (1, _echo(1002))
