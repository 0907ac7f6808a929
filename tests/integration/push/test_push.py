"""The push API of one gateway: what clients receive, every refusal, queues, order, drain."""

import asyncio
import json
import os
import signal
import socket
import struct
import subprocess
import time
import urllib.parse

import pytest
import websockets

import gateway
import push
from push import Api, client_id, off_loop


@pytest.mark.parametrize("binary", [False, True])
def test_a_push_reaches_its_client_compacted_in_the_envelope(tmp_path, devserver, binary):
    p = push.start(tmp_path, devserver, UseBinaryMessage=binary)
    api = Api(p)
    try:
        async def go():
            async with websockets.connect(p.url) as ws, websockets.connect(p.url) as other:
                cid = await client_id(ws)
                await client_id(other)
                first = await off_loop(api.push, cid, ' {"text" : "<b>&</b>", "n": [1, 2.5, null]} ')
                second = await off_loop(api.push, cid, '"again"')
                got = [await ws.recv(), await ws.recv()]
                info = await off_loop(api.request, "GET", "/connections/" + cid)
                nothing = None
                try:
                    nothing = await asyncio.wait_for(other.recv(), 0.3)
                except asyncio.TimeoutError:
                    pass
                return cid, first, second, got, info, nothing

        cid, first, second, got, info, nothing = push.run(go())
        assert first[0] == 200 and json.loads(first[2]) == {"connections": 1}
        assert first[1]["content-type"] == "application/json"
        assert second[0] == 200
        kind = bytes if binary else str
        assert all(isinstance(m, kind) for m in got)
        text = [m.decode() if binary else m for m in got]
        assert text[0] == ('{"protocol":"push","id":1,"body":'
                           '{"text":"\\u003cb\\u003e\\u0026\\u003c/b\\u003e","n":[1,2.5,null]}}')
        assert text[1] == '{"protocol":"push","id":2,"body":"again"}'
        assert nothing is None
        status, _, body = info
        assert status == 200
        doc = json.loads(body)
        assert doc["id"] == cid and doc["remoteAddr"].startswith("127.0.0.1:")
        assert len(doc["node"]) == 12 and "userId" not in doc
        assert doc["connectedAt"].endswith("Z") and "T" in doc["connectedAt"]
    finally:
        api.close()
        p.stop()


def test_every_refusal_has_its_status_and_nothing_reaches_the_client(tmp_path, devserver):
    p = push.start(tmp_path, devserver, push={"MaxMessageSize": 100})
    api = Api(p)
    try:
        async def go():
            async with websockets.connect(p.url) as ws:
                cid = await client_id(ws)
                path = f"/connections/{cid}/messages"
                cases = [
                    ("POST", path, "1", "", 401),
                    ("POST", path, "1", "wrong-key-0123456789", 401),
                    ("POST", path, "1", push.KEY + "x", 401),
                    ("POST", "/connections/no-such-id/messages", "1", None, 404),
                    ("POST", "/connections/" + cid.upper() + "/messages", "1", None, 404),
                    ("POST", path, " " * 100 + "1", None, 413),
                    ("POST", path, "", None, 400),
                    ("POST", path, "{\"a\":", None, 400),
                    ("POST", path, "1 2", None, 400),
                    ("GET", path, None, None, 405),
                    ("PUT", "/connections/" + cid, "1", None, 405),
                    ("GET", "/broadcast", None, None, 405),
                    ("DELETE", "/connections/" + cid + "?code=1000", None, None, 400),
                    ("DELETE", "/connections/" + cid + "?reason=" + "r" * 124, None, None, 400),
                    ("DELETE", "/connections/no-such-id", None, None, 404),
                    ("GET", "/connections/no-such-id", None, None, 404),
                    ("GET", "/connections/a/b", None, None, 404),
                ]
                results = []
                for method, target, body, key, _ in cases:
                    results.append(await off_loop(api.request, method, target, body, key))
                nothing = None
                try:
                    nothing = await asyncio.wait_for(ws.recv(), 0.3)
                except asyncio.TimeoutError:
                    pass
                return cases, results, nothing

        cases, results, nothing = push.run(go())
        for (method, target, _, _, want), (status, headers, body) in zip(cases, results):
            assert status == want, (method, target, status, body)
            if want == 401:
                assert json.loads(body) == {"error": "unauthorized"}
                assert headers["www-authenticate"] == "Bearer"
            if want == 404 and "/a/b" not in target:
                assert json.loads(body) == {"error": "no such connection"}
            if want == 405:
                assert headers["allow"] == ("GET, DELETE" if target.count("/") == 2 else "POST")
            if want in (400, 413):
                assert "error" in json.loads(body)
        assert nothing is None
        assert push.KEY not in p.stderr()
    finally:
        api.close()
        p.stop()


def test_ids_are_percent_decoded_and_matched_exactly(tmp_path, devserver):
    # An id generator is not configurable, so the escaping is shown on the lookup of a real id
    # written with every character escaped.
    p = push.start(tmp_path, devserver)
    api = Api(p)
    try:
        async def go():
            async with websockets.connect(p.url) as ws:
                cid = await client_id(ws)
                escaped = "".join(f"%{b:02X}" for b in cid.encode())
                status = (await off_loop(api.push, escaped, "1"))[0]
                return status, json.loads(await ws.recv())

        status, got = push.run(go())
        assert status == 200
        assert got == {"protocol": "push", "id": 1, "body": 1}
    finally:
        api.close()
        p.stop()


def raw_client(port, rcvbuf=None):
    """A WebSocket client on a plain socket, to stop reading at will: (socket, its id)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(gateway.DEADLINE)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /rpc HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(1)
    assert buf.startswith(b"HTTP/1.1 101")
    payload = push.call_body("meta.x").encode()
    mask = b"\x01\x02\x03\x04"
    s.sendall(bytes([0x81, 0x80 | len(payload)]) + mask +
              bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def exactly(n):
        out = b""
        while len(out) < n:
            chunk = s.recv(n - len(out))
            assert chunk, "closed"
            out += chunk
        return out

    while True:
        b0, b1 = exactly(2)
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(exactly(2), "big")
        elif n == 127:
            n = int.from_bytes(exactly(8), "big")
        data = exactly(n)
        if b0 & 0x0F == 1:
            answer = json.loads(data)
            return s, json.loads(answer["body"]["result"])["x-tavrin-client-id"][0]


def test_a_client_that_stops_reading_gets_429_and_the_others_go_on(tmp_path, devserver):
    p = push.start(tmp_path, devserver, push={"QueueLimit": 4})
    api = Api(p)
    stuck, stuck_id = raw_client(p.port, rcvbuf=4096)

    def until_full(body, bound):
        """Pushes to the stuck client until one is refused: the answers, the last one whole.
        The kernel may still take a little of what is queued, which makes room for a push."""
        codes = []
        for _ in range(bound):
            status, _, text = api.push(stuck_id, body)
            codes.append(status)
            if status != 200:
                return codes, text
        return codes, None

    try:
        async def go():
            async with websockets.connect(p.url) as ws:
                me = await client_id(ws)
                # Full by count: a one-byte push meets the full queue as a large one does. The
                # kernel may take a little more of what is queued between two pushes and so
                # make room for the small one; then the queue is filled again, a bounded
                # number of times (each fill bounded: the kernel's buffers hold a few
                # megabytes at most).
                fills = []
                for _ in range(10):
                    first = await off_loop(until_full, json.dumps("x" * 60000), 3000)
                    small = await off_loop(api.push, stuck_id, "1")
                    fills.append(first)
                    if small[0] != 200:
                        break
                mine = await off_loop(api.push, me, '"still here"')
                got = json.loads(await ws.recv())
                lookup = (await off_loop(api.request, "GET", "/connections/" + stuck_id))[0]
                return fills, small, mine, got, lookup

        fills, small, mine, got, lookup = push.run(go(), deadline=120)
        for codes, body in fills:
            assert codes[-1] == 429 and set(codes[:-1]) <= {200}, codes[-5:]
            assert json.loads(body) == {"error": "the connection's queue is full"}
        assert small[0] == 429, (len(fills), small)
        assert json.loads(small[2]) == {"error": "the connection's queue is full"}
        assert mine[0] == 200 and got["body"] == "still here"
        assert lookup == 200  # the stuck client is left as it is
        page = api.request("GET", "/metrics")[2]
        assert f'tavrin_push_dropped_total{{reason="queue_full"}} {len(fills) + 1}' in page
    finally:
        stuck.close()
        api.close()
        p.stop()


def wait_until(check, deadline=gateway.DEADLINE, step=0.05):
    """Polls `check` until it gives a true value (returned) or the deadline passes (None)."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        got = check()
        if got:
            return got
        time.sleep(step)
    return None


@pytest.mark.skipif(gateway.sanitized(), reason="a sanitizer's allocator keeps what is freed")
def test_clients_that_never_read_hold_their_queue_bytes_at_most_and_give_them_back(tmp_path,
                                                                                  devserver):
    queue_bytes = 1 << 20  # the default
    # Each I/O thread's allocator arena keeps up to a few hundred KiB of slack at its top
    # that no trim gives back, and which threads the clients land on depends on the load:
    # with every CPU, 20 clients spread over up to 15 arenas put that slack near the margin.
    # Four CPUs (four I/O threads) keep clients on several threads and the slack well inside.
    cpus = sorted(os.sched_getaffinity(0))[:4]
    p = push.start(tmp_path, devserver, preexec=lambda: os.sched_setaffinity(0, cpus))
    api = Api(p)
    clients = []
    try:
        clients = [raw_client(p.port, rcvbuf=4096) for _ in range(20)]
        # Where it starts: the clients connected and each pushed to once, so that the threads
        # that serve them have done so already.
        for _, cid in clients:
            assert api.push(cid, "1")[0] == 200
        start = gateway.rss_kib(p.proc.pid)
        body = json.dumps("x" * 60000)
        for _, cid in clients:
            for _ in range(3000):
                status, _, text = api.push(cid, body)
                if status != 200:
                    break
            assert status == 429 and json.loads(text) == {"error": "the connection's queue is full"}
        during = gateway.rss_kib(p.proc.pid)
        # Each queue holds a megabyte of bodies and the message on its way; the kernel holds
        # what it took of the sockets' buffers.
        assert during - start < (20 * queue_bytes + 6 * 1024 * 1024) // 1024, (start, during)
        for s, _ in clients:
            # A reset, not a close handshake: what the peer never read is thrown away.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        ids = [cid for _, cid in clients]
        clients = []
        gone = wait_until(lambda: all(api.request("GET", "/connections/" + cid)[0] == 404
                                      for cid in ids))
        assert gone, "the clients are still there"
        after = wait_until(lambda: (lambda r: r if r <= start * 1.1 else None)(gateway.rss_kib(p.proc.pid)))
        assert after, (start, during, gateway.rss_kib(p.proc.pid))
        print(f"RSS KiB: start {start}, during {during}, after {after}")
    finally:
        for s, _ in clients:
            s.close()
        api.close()
        p.stop()


def test_a_push_during_a_long_call_arrives_before_its_answer(tmp_path, devserver):
    p = push.start(tmp_path, devserver, ConcurrentCalls=1)
    api = Api(p)
    try:
        async def go():
            async with websockets.connect(p.url) as ws:
                cid = await client_id(ws)
                await ws.send(push.call_body("delay.3000", "late", id=2))
                # The call is at the backend before the push is sent.
                await off_loop(devserver.wait_line, "exec delay.3000 params=1")
                status = (await off_loop(api.push, cid, '{"during":"call"}'))[0]
                return status, json.loads(await ws.recv()), json.loads(await ws.recv())

        status, first, second = push.run(go())
        assert status == 200
        assert first == {"protocol": "push", "id": 1, "body": {"during": "call"}}
        assert second == {"protocol": "jsonrpc", "id": 2, "body": {"result": "late"}}
    finally:
        api.close()
        p.stop()


def test_delete_closes_with_the_code_and_reason_after_what_is_queued(tmp_path, devserver):
    p = push.start(tmp_path, devserver)
    api = Api(p)
    try:
        async def go():
            async with websockets.connect(p.url) as ws, websockets.connect(p.url) as plain:
                cid, other = await client_id(ws), await client_id(plain)
                await off_loop(api.push, cid, '"before"')
                reason = urllib.parse.quote("moved on: é")
                closed = await off_loop(api.request, "DELETE", f"/connections/{cid}?code=4321&reason={reason}")
                default = await off_loop(api.request, "DELETE", f"/connections/{other}")
                got = await ws.recv()
                try:
                    await ws.recv()
                    close = None
                except websockets.ConnectionClosed as e:
                    close = (e.rcvd.code, e.rcvd.reason) if e.rcvd else None
                try:
                    await plain.recv()
                    plain_close = None
                except websockets.ConnectionClosed as e:
                    plain_close = (e.rcvd.code, e.rcvd.reason) if e.rcvd else None
                return closed, default, got, close, plain_close

        closed, default, got, close, plain_close = push.run(go())
        assert closed[0] == 204 and closed[2] == ""
        assert default[0] == 204
        assert json.loads(got)["body"] == "before"
        assert close == (4321, "moved on: é")
        assert plain_close == (4000, "")
    finally:
        api.close()
        p.stop()


def test_a_thousand_pushes_arrive_in_order(tmp_path, devserver):
    p = push.start(tmp_path, devserver, push={"QueueLimit": 2000})
    api = Api(p)
    try:
        async def go():
            async with websockets.connect(p.url, max_queue=None) as ws:
                cid = await client_id(ws)

                def post_all():
                    return [api.push(cid, json.dumps({"n": i}))[0] for i in range(1000)]

                statuses = await off_loop(post_all)
                got = [json.loads(await ws.recv()) for _ in range(1000)]
                return statuses, got

        statuses, got = push.run(go(), deadline=120)
        assert set(statuses) == {200}
        assert [m["id"] for m in got] == list(range(1, 1001))
        assert [m["body"]["n"] for m in got] == list(range(1000))
    finally:
        api.close()
        p.stop()


def test_users_and_broadcast_count_the_connections_they_reach(tmp_path, devserver):
    p = push.start(tmp_path, devserver)
    api = Api(p)
    try:
        async def go():
            clients = [await websockets.connect(p.url) for _ in range(3)]
            for ws in clients:
                await client_id(ws)
            everyone = await off_loop(api.request, "POST", "/broadcast", '{"to":"all"}')
            got = [json.loads(await ws.recv()) for ws in clients]
            user = await off_loop(api.request, "POST", "/users/someone/messages", "1")
            for ws in clients:
                await ws.close()
            return everyone, got, user

        everyone, got, user = push.run(go())
        assert (everyone[0], json.loads(everyone[2])) == (200, {"connections": 3})
        assert got == [{"protocol": "push", "id": 1, "body": {"to": "all"}}] * 3
        # Connections carry no user id unless authentication gives them one.
        assert (user[0], json.loads(user[2])) == (200, {"connections": 0})
        page = api.request("GET", "/metrics")[2]
        assert 'tavrin_push_requests_total{route="/broadcast",code="200"} 1' in page
        assert "tavrin_push_messages_total 3" in page
        assert "tavrin_push_broker_up 1" in page
        assert "tavrin_push_latency_seconds_count 3" in page
        assert api.request("GET", "/readyz")[:3:2] == (200, "ready")
    finally:
        api.close()
        p.stop()


def test_drain_refuses_new_pushes_and_delivers_the_queued_ones_first(tmp_path, devserver):
    p = push.start(tmp_path, devserver, DrainTimeout=20)
    api = Api(p)
    try:
        async def go():
            async with websockets.connect(p.url) as ws:
                cid = await client_id(ws)
                await ws.send(push.call_body("delay.1000", "last", id=2))
                queued = (await off_loop(api.push, cid, '"queued"'))[0]
                p.proc.send_signal(signal.SIGTERM)
                # Pushes are refused from before readiness turns.
                for _ in range(1000):
                    if (await off_loop(api.request, "GET", "/readyz"))[0] == 503:
                        break
                    await asyncio.sleep(0.01)
                refused = await off_loop(api.push, cid, '"too late"')
                got = [json.loads(await ws.recv()), json.loads(await ws.recv())]
                try:
                    await ws.recv()
                    close = None
                except websockets.ConnectionClosed as e:
                    close = e.rcvd.code if e.rcvd else None
                return queued, refused, got, close

        queued, refused, got, close = push.run(go())
        assert queued == 200
        assert (refused[0], json.loads(refused[2])) == (503, {"error": "draining"})
        assert got[0]["body"] == "queued" and got[1]["body"] == {"result": "last"}
        assert close == 1001
        assert p.wait() == 0
    finally:
        api.close()
        p.stop()


def test_push_self_of_the_devserver_pushes_the_params_back(tmp_path):
    # The devserver needs the admin address before the gateway starts: reserve it first.
    key = tmp_path / "push.key"
    key.write_text(push.KEY + "\n")
    admin = gateway.free_port()
    dev_port = gateway.free_port()
    dev = gateway.Process([gateway.DEVSERVER, "--listen", f"127.0.0.1:{dev_port}", "--threads", "2",
                           "--push-admin", f"http://127.0.0.1:{admin}", "--push-key-file", str(key)])
    gateway.wait_for_port(dev_port, dev.proc)
    port = gateway.free_port()
    cfg = gateway.gateway_config(port, dev_port)
    cfg["gRpc"]["ForwardHeaders"] = ["x-tavrin-client-id"]
    cfg["admin"] = {"Port": admin}
    cfg["push"] = {"ApiKeyFile": str(key)}
    p = gateway.start_gateway(str(tmp_path), cfg)
    try:
        gateway.wait_for_port(admin, p.proc)

        async def go():
            async with websockets.connect(p.url) as ws:
                await ws.send(push.call_body("push.self", "hello", "world", id=7))
                return json.loads(await ws.recv()), json.loads(await ws.recv())

        pushed, answer = push.run(go())
        assert pushed == {"protocol": "push", "id": 1, "body": ["hello", "world"]}
        assert answer == {"protocol": "jsonrpc", "id": 7, "body": {"result": '{"connections":1}'}}
    finally:
        p.stop()
        dev.stop()


@pytest.mark.parametrize("admin,key,reason", [
    (None, "k" * 16, "push.ApiKeyFile: the push API needs admin.Port to be set"),
    (True, "k" * 15, "push.ApiKeyFile: the key is shorter than 16 characters"),
    (True, None, "cannot be read"),
])
def test_an_unusable_push_setting_stops_the_start_with_the_reason(tmp_path, devserver, admin, key, reason):
    key_file = tmp_path / "push.key"
    if key is not None:
        key_file.write_text(key + "\n")
    cfg = gateway.gateway_config(gateway.free_port(), devserver.port)
    if admin:
        cfg["admin"] = {"Port": gateway.free_port()}
    cfg["push"] = {"ApiKeyFile": str(key_file)}
    p = gateway.start_gateway(str(tmp_path), cfg, wait=False)
    try:
        assert p.wait() == 1
        assert "Config error" in p.stderr()
    finally:
        p.stop()
    check = subprocess.run([os.path.join(gateway.BUILD, "tavrin-check")], cwd=tmp_path,
                           env=gateway.clean_env(), capture_output=True, text=True, timeout=60)
    assert check.returncode == 1
    assert reason in check.stderr
    if key:
        assert key not in check.stderr + check.stdout
