"""The gateway end to end: real WebSocket clients, the gateway, the development API server."""

import asyncio
import json
import socket
import time
import urllib.request
import urllib.error

import pytest
import websockets

import gateway


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, gateway.DEADLINE))


async def exchange(url, *messages):
    async with websockets.connect(url) as ws:
        answers = []
        for m in messages:
            await ws.send(m if isinstance(m, (str, bytes)) else json.dumps(m))
            answers.append(await ws.recv())
        return answers


def call(url, method, params=None, id=1):
    body = {"method": method}
    if params is not None:
        body["params"] = params
    (answer,) = run(exchange(url, {"protocol": "jsonrpc", "id": id, "body": body}))
    return json.loads(answer)


def test_successful_call(gw):
    (raw,) = run(exchange(gw.url, '{"protocol":"jsonrpc","id":7,"body":{"method":"echo.say","params":["hello","<world>"]}}'))
    assert raw == '{"protocol":"jsonrpc","id":7,"body":{"result":"hello,\\u003cworld\\u003e"}}'
    assert call(gw.url, "empty.x") == {"protocol": "jsonrpc", "id": 1, "body": {}}
    inspected = json.loads(call(gw.url, "any.thing.dropped", ["a", None, ""])["body"]["result"])
    assert inspected == {"target": "any", "method": "thing", "params": ["a", "", ""]}


@pytest.mark.parametrize("message, code, in_message", [
    ("not json", -32700, ""),
    ('{"protocol":5,"id":1}', -32700, "protocol"),
    ('{"protocol":"jsonrpc","id":1,"body":{"method":"a.b","params":[1]}}', -32700, ""),
    ('{"protocol":"jsonrpc","id":1,"body":"text"}', -32700, ""),
    ('{"protocol":"nothing","id":1,"body":{}}', -32601, "nothing"),
    ('{"protocol":"JSONRPC","id":1,"body":{}}', -32601, "JSONRPC"),
    ('{"protocol":"jsonrpc","id":1,"body":{"method":"nodot"}}', -32601, "target.method"),
    ('{"protocol":"jsonrpc","id":1}', -32601, "target.method"),
])
def test_error_codes(gw, message, code, in_message):
    # Each error leaves the connection usable: a good call follows on the same socket.
    bad, good = run(exchange(gw.url, message, '{"protocol":"jsonrpc","id":2,"body":{"method":"echo.x","params":["ok"]}}'))
    answer = json.loads(bad)
    assert list(answer) == ["protocol", "id", "error", "body"]
    assert answer["error"]["code"] == code
    assert in_message in answer["error"]["message"]
    assert answer["body"] is None
    assert json.loads(good)["body"] == {"result": "ok"}, good


def test_backend_errors_carry_the_status(gw):
    answer = call(gw.url, "error.NotFound", ["no such user"])
    assert answer["error"] == {
        "code": -32000,
        "message": "rpc error: code = NotFound desc = no such user",
        "data": {"code": 5, "message": "no such user"},
    }
    details = call(gw.url, "details.PermissionDenied", ["denied", "why"])["error"]["data"]
    assert details["code"] == 7 and details["message"] == "denied"
    assert details["details"][0]["type_url"].endswith("google.protobuf.StringValue")
    assert details["details"][0]["value"]  # base64 of the packed message


@pytest.mark.parametrize("id_text, back", [
    ("17", "17"), ("-1.5e3", "-1.5e3"), ('"abc"', '"abc"'), ('"a<b"', '"a\\u003cb"'),
    ("[1, 2, {\"k\" : null}]", '[1,2,{"k":null}]'), ('{"x" : [true, false]}', '{"x":[true,false]}'),
    ("true", "true"), ("null", "null"), (None, "null"),
])
def test_ids_of_every_kind_come_back(gw, id_text, back):
    id_part = f'"id":{id_text},' if id_text is not None else ""
    (raw,) = run(exchange(gw.url, '{"protocol":"jsonrpc",' + id_part + '"body":{"method":"echo.x","params":["v"]}}'))
    assert raw == '{"protocol":"jsonrpc","id":' + back + ',"body":{"result":"v"}}'


def test_binary_responses(tmp_path, devserver):
    p = gateway.start_gateway(str(tmp_path), gateway.gateway_config(gateway.free_port(), devserver.port, UseBinaryMessage=True))
    try:
        text_req = '{"protocol":"jsonrpc","id":1,"body":{"method":"echo.x","params":["t"]}}'
        a, b = run(exchange(p.url, text_req, text_req.encode()))
        assert isinstance(a, bytes) and isinstance(b, bytes)
        assert json.loads(a)["body"] == {"result": "t"} == json.loads(b)["body"]
    finally:
        p.stop()


def test_text_requests_get_text_answers_also_when_sent_as_binary(gw):
    (a,) = run(exchange(gw.url, b'{"protocol":"jsonrpc","id":1,"body":{"method":"echo.x","params":["b"]}}'))
    assert isinstance(a, str) and json.loads(a)["body"] == {"result": "b"}


def test_many_concurrent_clients_get_their_answers_in_order(gw):
    clients, calls = 40, 10

    async def one(c):
        async with websockets.connect(gw.url) as ws:
            for i in range(calls):  # several in flight per client: answers keep their order
                await ws.send(json.dumps({"protocol": "jsonrpc", "id": [c, i], "body": {"method": "delay.1", "params": [f"{c}-{i}"]}}))
            got = [json.loads(await ws.recv()) for _ in range(calls)]
            assert [g["id"] for g in got] == [[c, i] for i in range(calls)]
            assert [g["body"]["result"] for g in got] == [f"{c}-{i}" for i in range(calls)]

    async def all_clients():
        await asyncio.gather(*(one(c) for c in range(clients)))

    run(all_clients())
    gw.wait_line("Client have been disconnected", count=clients)
    # Overlapping calls made extra backend clients; the gateway is still healthy.
    assert call(gw.url, "echo.x", ["after"])["body"] == {"result": "after"}


def test_backend_down_then_back(tmp_path):
    backend_port = gateway.free_port()
    p = gateway.start_gateway(str(tmp_path), gateway.gateway_config(gateway.free_port(), backend_port))
    try:
        err = call(p.url, "echo.x", ["a"])["error"]
        assert err["code"] == -32000 and err["data"]["code"] == 14
        assert err["message"].startswith("rpc error: code = Unavailable desc = ")
        backend = gateway.Process([gateway.DEVSERVER, "--listen", f"127.0.0.1:{backend_port}", "--threads", "1"])
        try:
            gateway.wait_for_port(backend_port, backend.proc)
            # The channel reconnects in the background; fail-fast calls succeed once it has.
            end = time.monotonic() + gateway.DEADLINE
            while time.monotonic() < end:
                answer = call(p.url, "echo.x", ["back"])
                if answer["body"]:
                    break
                assert answer["error"]["data"]["code"] == 14
                time.sleep(0.1)
            assert answer["body"] == {"result": "back"}
        finally:
            backend.stop()
    finally:
        p.stop()


def test_client_disconnect_mid_call_leaves_the_gateway_healthy(gw, devserver):
    def ended(line):
        return " exec delay.300 params=1 peer=" in line and " -> " in line
    before = devserver.count_lines(ended)

    async def leave_early():
        ws = await websockets.connect(gw.url)
        await ws.send('{"protocol":"jsonrpc","id":1,"body":{"method":"delay.300","params":["late"]}}')
        ws.transport.abort()  # gone before the answer arrives

    for _ in range(5):
        run(leave_early())
    gw.wait_line("Client have been disconnected", count=5)
    devserver.wait_lines(ended, count=before + 5)  # the late answers, for clients that are gone
    assert call(gw.url, "echo.x", ["fine"])["body"] == {"result": "fine"}


def test_connect_and_leave_log_lines(gw):
    run(exchange(gw.url))
    run(exchange(gw.url))
    assert len(gw.wait_line("Client have been connected", count=2)) == 2
    assert len(gw.wait_line("Client have been disconnected", count=2)) == 2


def http_get(port, path):
    try:
        with urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{port}{path}"), timeout=10) as r:
            return r.status, r.headers, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


def raw_get(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode(), body.decode()


def test_http_routes(gw):
    for path in ["/", "/rpc/", "/other", "/debug"]:
        status, headers, body = http_get(gw.port, path)
        assert (status, body) == (404, "404 page not found\n"), path
        assert headers["Content-Type"] == "text/plain; charset=utf-8"
        assert headers["X-Content-Type-Options"] == "nosniff"
    head, _ = raw_get(gw.port, "//rpc")
    assert head.startswith("HTTP/1.1 301") and "\r\nLocation: /rpc\r\n" in head
    head, _ = raw_get(gw.port, "/a/../debug/./events")
    assert "\r\nLocation: /debug/events\r\n" in head
    status, _, body = http_get(gw.port, "/rpc")
    assert status == 503 and body.startswith("Websocket Error: websocket: not a websocket handshake")


def test_debug_pages_for_loopback_callers(gw):
    call(gw.url, "echo.traced", ["x"])
    status, headers, body = http_get(gw.port, "/debug/requests")
    assert status == 200 and headers["Content-Type"] == "text/html; charset=utf-8"
    assert "echo.traced" in body
    status, headers, body = http_get(gw.port, "/debug/events")
    assert status == 200 and "<table>" in body


def _frame(opcode, payload):
    """A masked client frame."""
    mask = b"\x01\x02\x03\x04"
    n = len(payload)
    head = bytes([0x80 | opcode]) + (bytes([0x80 | n]) if n < 126 else b"\xfe" + n.to_bytes(2, "big"))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def _read_frames(sock):
    """Every frame the gateway sends until it closes the connection: [(opcode, payload)]."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    frames = []
    while len(data) >= 2:
        n, at = data[1] & 0x7F, 2
        if n == 126:
            n, at = int.from_bytes(data[2:4], "big"), 4
        frames.append((data[0] & 0x0F, data[at:at + n]))
        data = data[at + n:]
    return frames


# With one call at a time nothing is read during a call: what the peer sends meanwhile is
# seen after the answer, and the call is not cancelled for it.
@pytest.mark.parametrize("then, last", [
    ("close frame", (8, b"\x03\xe8")),
    ("FIN", None),
    ("too large message", (8, b"\x03\xf1")),
])
def test_what_arrives_during_a_call_is_seen_after_its_answer(gw, then, last):
    call = b'{"protocol":"jsonrpc","id":1,"body":{"method":"delay.300","params":["kept"]}}'
    with socket.create_connection(("127.0.0.1", gw.port), timeout=gateway.DEADLINE) as s:
        s.sendall(f"GET /rpc HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1)
        assert head.startswith(b"HTTP/1.1 101")
        if then == "close frame":
            s.sendall(_frame(1, call) + _frame(8, b"\x03\xe8"))
        elif then == "FIN":
            s.sendall(_frame(1, call))
            s.shutdown(socket.SHUT_WR)
        else:
            s.sendall(_frame(1, call) + _frame(1, b"x" * 2000))
        frames = _read_frames(s)
    assert frames[0] == (1, b'{"protocol":"jsonrpc","id":1,"body":{"result":"kept"}}')
    assert frames[1:] == ([last] if last else [])
