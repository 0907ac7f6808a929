"""Backend calls end to end: shared channels, call deadline, forwarded headers, concurrent
calls of one client, and a vanished client's call being cancelled."""

import asyncio
import json
import os
import socket
import struct
import time
import urllib.request

import pytest
import websockets

import gateway


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, gateway.DEADLINE))


def request(id, method, *params):
    return json.dumps({"protocol": "jsonrpc", "id": id, "body": {"method": method, "params": list(params)}})


async def calls(url, *requests, headers=None):
    async with websockets.connect(url, extra_headers=headers or {}) as ws:
        answers = []
        for r in requests:
            await ws.send(r)
            answers.append(json.loads(await ws.recv()))
        return answers


def one_call(url, method, *params, headers=None):
    (answer,) = run(calls(url, request(1, method, *params), headers=headers))
    return answer


def start(tmp_path, backend_port, websocket=None, preexec=None, **grpc):
    config = gateway.gateway_config(gateway.free_port(), backend_port, **(websocket or {}))
    config["gRpc"].update(grpc)
    return gateway.start_gateway(str(tmp_path), config, preexec=preexec)


def one_cpu():
    """Runs the gateway on one CPU, so one I/O thread starts every call and takes each shared
    channel in turn: which channels a call may use then depends on no thread's luck."""
    cpu = min(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})


def start_devserver(port=None, log_calls=False):
    port = port or gateway.free_port()
    args = [gateway.DEVSERVER, "--listen", f"127.0.0.1:{port}", "--threads", "2"]
    if log_calls:
        args.append("--log-calls")
    p = gateway.Process(args)
    gateway.wait_for_port(port, p.proc)
    p.port = port
    return p


def established_at(port):
    """Established TCP connections whose local end is `port`: the server's side of them."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "01":
                        count += 1
        except FileNotFoundError:
            pass
    return count


def settled_connections(port, want):
    """The count at `port` once it is `want`, or after the deadline: a connection the
    server has not yet seen closed may linger a moment."""
    end = time.monotonic() + gateway.DEADLINE
    while (count := established_at(port)) != want and time.monotonic() < end:
        time.sleep(0.1)
    return count


@pytest.fixture
def backend():
    p = start_devserver(log_calls=True)
    yield p
    p.stop()


def test_shared_channels_are_exactly_n_connections_and_survive_a_backend_restart(tmp_path):
    channels, clients, per_client = 3, 24, 6
    backend = start_devserver()
    gw = start(tmp_path, backend.port, preexec=one_cpu, Channels=channels)
    try:
        assert len(gw.wait_line("Client of GRPC is created", count=channels)) == channels

        async def one(c):
            async with websockets.connect(gw.url) as ws:
                peers = []
                for i in range(per_client):
                    await ws.send(request(i, "peer.x"))
                    answer = json.loads(await ws.recv())
                    assert answer["body"], answer
                    peers.append(answer["body"]["result"])
                await ws.send(request("held", "delay.300"))  # all clients in flight at once
                assert json.loads(await ws.recv())["body"] == {}
                return peers

        async def everyone():
            return await asyncio.gather(*(one(c) for c in range(clients)))

        peers = {p for ps in run(everyone()) for p in ps}
        assert len(peers) == channels
        assert settled_connections(backend.port, channels) == channels
        assert len(gw.wait_line("Client of GRPC is created")) == channels  # none made per call

        backend.stop()
        err = one_call(gw.url, "echo.x", "down")["error"]
        assert err["code"] == -32000 and err["data"]["code"] == 14

        backend = start_devserver(backend.port)
        end = time.monotonic() + gateway.DEADLINE
        while time.monotonic() < end:  # the channels reconnect by themselves
            answer = one_call(gw.url, "echo.x", "back")
            if "body" in answer and answer["body"]:
                break
            assert answer["error"]["data"]["code"] == 14
            time.sleep(0.1)
        assert answer["body"] == {"result": "back"}
        async def spread():
            await asyncio.gather(*(calls(gw.url, *[request(i, "echo.x", "v") for i in range(channels * 2)])
                                   for _ in range(4)))
        run(spread())
        assert settled_connections(backend.port, channels) == channels
        assert len(gw.wait_line("Client of GRPC is created")) == channels
    finally:
        gw.stop()
        backend.stop()


@pytest.mark.parametrize("channels", [0, 2])
def test_call_timeout(tmp_path, backend, channels):
    gw = start(tmp_path, backend.port, Channels=channels, CallTimeoutMs=1500)
    try:
        assert one_call(gw.url, "delay.300", "in time")["body"] == {"result": "in time"}
        err = one_call(gw.url, "delay.3000", "late")["error"]
        assert err["code"] == -32000
        assert err["data"]["code"] == 4
        assert err["message"].startswith("rpc error: code = DeadlineExceeded desc = ")
    finally:
        gw.stop()


@pytest.mark.parametrize("channels", [0, 2])
def test_forwarded_headers_reach_the_backend_as_metadata(tmp_path, backend, channels):
    forward = ["Authorization", "X-Request-Id", "X-Absent", "X-Odd", "X-Forwarded-For"]
    gw = start(tmp_path, backend.port, Channels=channels, ForwardHeaders=forward)
    try:
        headers = {"Authorization": "Bearer abc", "X-Request-Id": "r-1", "X-Odd": "caf\u00e9",
                   "X-Forwarded-For": "10.0.0.1", "X-Tavrin-Client-Id": "forged", "Cookie": "kept=here"}
        meta = json.loads(one_call(gw.url, "meta.x", headers=headers)["body"]["result"])
        assert meta["authorization"] == ["Bearer abc"]
        assert meta["x-request-id"] == ["r-1"]
        assert "x-absent" not in meta  # not in the request
        assert "x-odd" not in meta  # not a valid metadata value: left out
        assert "cookie" not in meta  # not listed
        assert meta["x-forwarded-for"] == ["10.0.0.1, 127.0.0.1"]
        (client_id,) = meta["x-tavrin-client-id"]
        assert client_id != "forged" and len(client_id) == 36
    finally:
        gw.stop()


def metric(gw, name):
    with urllib.request.urlopen(f"http://127.0.0.1:{gw.admin_port}/metrics", timeout=10) as r:
        for line in r.read().decode().splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
    raise AssertionError(f"no {name} on the metrics page")


def start_with_admin(tmp_path, backend_port, **grpc):
    admin_port = gateway.free_port()
    config = gateway.gateway_config(gateway.free_port(), backend_port)
    config["gRpc"].update(grpc)
    config["admin"] = {"Port": admin_port}
    gw = gateway.start_gateway(str(tmp_path), config)
    gw.wait_line("Admin address: ")
    gateway.wait_for_port(admin_port, gw.proc)
    gw.admin_port = admin_port
    return gw


KIB = 1024
# Forwarded fields count as HTTP/2 counts them (name + value + 32 bytes); 1 KiB of the limit is
# kept for gRPC's own fields, and x-forwarded-for and x-tavrin-client-id come first.
OVER_THE_LIMIT = [
    # (MaxForwardedBytes or None for the default, headers sent, keys expected, values left out)
    (None, {"X-A": "a" * 64 * KIB, "X-B": "small"}, {"x-b"}, 1),
    (None, {"X-A": "a" * 6 * KIB, "X-B": "b" * 2 * KIB}, {"x-a"}, 1),
    (2048, {"X-A": "a" * 400, "X-B": "b" * 400, "X-C": "c" * 400}, {"x-a", "x-b"}, 1),
    (2048, {"X-A": "a" * 2000, "X-B": "b" * 400, "X-C": "c" * 400}, {"x-b", "x-c"}, 1),
    (None, {"X-A": "a" * 7000}, set(), 1),
    (9000, {"X-A": "a" * 7000}, {"x-a"}, 0),
]


@pytest.mark.parametrize("limit,headers,kept,dropped", OVER_THE_LIMIT)
def test_forwarded_values_beyond_the_limit_are_left_out_counted_and_logged_once(
        tmp_path, backend, limit, headers, kept, dropped):
    settings = {"ForwardHeaders": ["X-A", "X-B", "X-C"]}
    if limit is not None:
        settings["MaxForwardedBytes"] = limit
    gw = start_with_admin(tmp_path, backend.port, **settings)
    try:
        answers = run(calls(gw.url, request(1, "meta.x"), request(2, "meta.x"), headers=headers))
        for answer in answers:
            meta = json.loads(answer["body"]["result"])
            assert {k for k in meta if k.startswith("x-") and len(k) == 3} == kept
            assert meta["x-forwarded-for"] == ["127.0.0.1"]
            assert len(meta["x-tavrin-client-id"][0]) == 36
            for key in kept:
                assert meta[key] == [headers[key.upper()]]
        assert metric(gw, "tavrin_backend_forwarded_dropped_total") == 2 * dropped
        if dropped:
            # Standard error is read beside the answers, maybe after them.
            gw.wait_line("forwarded header values left out")
        lines = [l for l in gw.err_lines if "forwarded header values left out" in l]
        assert len(lines) == (1 if dropped else 0), lines  # once per connection, not per call
        for line in lines:
            assert "over gRpc.MaxForwardedBytes" in line and "aaaa" not in line  # names, never values
    finally:
        gw.stop()


def test_a_large_forwarded_for_is_left_out_and_the_clients_host_still_goes(tmp_path, backend):
    gw = start(tmp_path, backend.port, ForwardHeaders=["X-Forwarded-For"])
    try:
        headers = {"X-Forwarded-For": "10.0.0.1," * 2000}
        meta = json.loads(one_call(gw.url, "meta.x", headers=headers)["body"]["result"])
        assert meta["x-forwarded-for"] == ["127.0.0.1"]
        gw.wait_line("forwarded header values left out")
    finally:
        gw.stop()


HOSTILE = {"one 64 KiB value": {"X-Big": "b" * 64 * KIB}, "a thousand small values": [("X-Big", "b")] * 1000}


@pytest.mark.parametrize("hostile", HOSTILE)
@pytest.mark.parametrize("channels", [1, 4])
def test_one_clients_large_forwarded_header_fails_no_other_call(tmp_path, backend, channels, hostile):
    # A backend closes its whole connection over metadata beyond its limit: every call that
    # shares it would fail, not just the one that carried the header.
    gw = start(tmp_path, backend.port, Channels=channels, ForwardHeaders=["X-Big"])
    others, per_client = 32, 50

    async def client(headers, count, until=None):
        failed = []
        async with websockets.connect(gw.url, extra_headers=headers) as ws:
            for i in range(count):
                if until is not None and until.is_set():
                    break
                await ws.send(request(i, "echo.x", "v"))
                answer = json.loads(await ws.recv())
                if answer.get("body") != {"result": "v"}:
                    failed.append(answer)
        return failed

    async def everyone():
        done = asyncio.Event()
        big = asyncio.create_task(client(HOSTILE[hostile], 10_000, until=done))
        small = await asyncio.gather(*(client({"X-Big": "small"}, per_client) for _ in range(others)))
        done.set()
        return await big, small

    try:
        big_failed, small_failed = run(everyone())
        failures = [a for failed in small_failed for a in failed]
        assert not failures, f"{len(failures)} of {others * per_client} calls failed: {failures[:3]}"
        assert not big_failed, big_failed[:3]  # its header is left out; its calls still go
    finally:
        gw.stop()


def test_without_forwarded_headers_nothing_is_sent(tmp_path, backend):
    gw = start(tmp_path, backend.port, ForwardHeaders=[])
    try:
        meta = json.loads(one_call(gw.url, "meta.x", headers={"Authorization": "Bearer abc"})["body"]["result"])
        assert not {"authorization", "x-forwarded-for", "x-tavrin-client-id"} & set(meta), meta
    finally:
        gw.stop()


def test_a_client_that_resets_during_a_call_is_let_go_and_its_call_cancelled(tmp_path, backend):
    gw = start(tmp_path, backend.port, websocket={"PingTimeout": 1})

    async def vanish():
        ws = await websockets.connect(gw.url)
        await ws.send(request(1, "delay.20000", "never read"))
        await asyncio.to_thread(gateway.wait_arrived, backend, "delay.20000", 1)
        sock = ws.transport.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        ws.transport.abort()  # a reset, not a close

    try:
        gw.wait_line("Client of GRPC is created")
        started = time.monotonic()
        run(vanish())
        # Both long before the backend would have answered (20 s).
        gw.wait_line("Client have been disconnected", deadline=10)
        backend.wait_line("delay.20000 peer=", deadline=10)
        assert "cancelled" in backend.wait_line("delay.20000 peer=")[0]
        assert time.monotonic() - started < 15
        assert "ping:" in gw.stderr()
        assert one_call(gw.url, "echo.x", "fine")["body"] == {"result": "fine"}
    finally:
        gw.stop()


@pytest.mark.parametrize("channels", [0, 2])
def test_concurrent_calls_of_one_client_answer_as_they_end(tmp_path, backend, channels):
    gw = start(tmp_path, backend.port, websocket={"ConcurrentCalls": 4}, Channels=channels)

    async def five():
        async with websockets.connect(gw.url) as ws:
            for id, ms in [(1, 1200), (2, 900), (3, 600), (4, 300)]:
                await ws.send(request(id, f"delay.{ms}", str(id)))
            await ws.send(request(5, "echo.x", "5"))  # waits for a free slot
            return [json.loads(await ws.recv()) for _ in range(5)]

    try:
        answers = run(five())
        # The slow first call blocks nothing; the fifth starts once the fastest has ended.
        assert [a["id"] for a in answers] == [4, 5, 3, 2, 1]
        assert all(a["body"] == {"result": str(a["id"])} for a in answers)
    finally:
        gw.stop()
