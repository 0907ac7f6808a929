"""The graceful drain: SIGTERM lets every call finish, closes with 1001, and exits 0."""

import asyncio
import json
import signal
import socket
import time

import pytest
import websockets

import gateway
import holding
import ops


async def slow_call(ws, ms, tag):
    await ws.send(ops.body(f"delay.{ms}", tag))


async def answer_then_close(ws):
    """The next message and the close that follows it: (answer, close code, close reason)."""
    answer = json.loads(await ws.recv())
    try:
        extra = await ws.recv()
        return answer, "message after the answer: " + extra, None
    except websockets.ConnectionClosed as e:
        rcvd = e.rcvd
        return answer, rcvd.code if rcvd else None, rcvd.reason if rcvd else None


def test_drain_answers_every_call_then_closes_with_1001(tmp_path, devserver):
    admin = gateway.free_port()
    p = ops.start(tmp_path, devserver, admin_port=admin, DrainTimeout=20)
    try:
        assert ops.http_get(p.admin + "/readyz") == (200, "ready")

        async def go():
            arrived = ops.expect_arrivals(devserver, "delay.1500")
            busy = [await websockets.connect(p.url) for _ in range(3)]
            idle = await websockets.connect(p.url)
            for i, ws in enumerate(busy):
                await slow_call(ws, 1500, f"call{i}")
            await arrived(3)
            signalled = time.monotonic()
            p.proc.send_signal(signal.SIGTERM)
            p.wait_line("Draining: 4 clients, at most 20 s", deadline=10)
            # Readiness turns first; liveness stays; the public port refuses.
            during = (ops.http_get(p.admin + "/readyz"), ops.http_get(p.admin + "/healthz"),
                      ops.http_get(p.admin + "/metrics")[1])
            refused = False
            try:
                socket.create_connection(("127.0.0.1", p.port), timeout=2).close()
            except ConnectionRefusedError:
                refused = True
            results = await asyncio.gather(*(answer_then_close(ws) for ws in busy))
            idle_close = None
            try:
                await idle.recv()
            except websockets.ConnectionClosed as e:
                idle_close = (e.rcvd.code, e.rcvd.reason) if e.rcvd else None
            return signalled, during, refused, results, idle_close

        signalled, during, refused, results, idle_close = ops.run(go())
        code = p.wait(deadline=20)
        took = time.monotonic() - signalled
        assert during[0] == (503, "draining")
        assert during[1] == (200, "ok")
        assert "\ntavrin_draining 1\n" in during[2]
        assert refused
        for i, (answer, close_code, reason) in enumerate(results):
            assert answer["body"] == {"result": f"call{i}"}
            assert (close_code, reason) == (1001, "going away")
        assert idle_close == (1001, "going away")
        assert code == 0
        assert took < 20
        p.wait_line("Drained: 4 clients gone, 0 closed at the timeout", deadline=1)
    finally:
        p.stop()


def test_drain_timeout_cuts_the_rest_and_still_exits_0(tmp_path, devserver):
    p = ops.start(tmp_path, devserver, DrainTimeout=1)
    try:
        async def go():
            arrived = ops.expect_arrivals(devserver, "delay.8000")
            slow = await websockets.connect(p.url)
            quick = await websockets.connect(p.url)
            await slow_call(slow, 8000, "late")
            await arrived(1)
            p.proc.send_signal(signal.SIGTERM)
            quick_close = None
            try:
                await quick.recv()
            except websockets.ConnectionClosed as e:
                quick_close = e.rcvd.code if e.rcvd else None
            # The slow call is cut: the connection ends without a close frame.
            try:
                got = await slow.recv()
            except websockets.ConnectionClosed as e:
                got = e.rcvd
            return quick_close, got

        started = time.monotonic()
        quick_close, slow_got = ops.run(go())
        assert p.wait(deadline=10) == 0
        assert time.monotonic() - started < 6
        assert quick_close == 1001
        assert slow_got is None
        p.wait_line("Drained: 1 clients gone, 1 closed at the timeout", deadline=1)
    finally:
        p.stop()


def test_second_signal_exits_1_at_once(tmp_path, devserver):
    p = ops.start(tmp_path, devserver, DrainTimeout=30)
    try:
        async def go():
            arrived = ops.expect_arrivals(devserver, "delay.8000")
            ws = await websockets.connect(p.url)
            await slow_call(ws, 8000, "never")
            await arrived(1)
            p.proc.send_signal(signal.SIGINT)
            p.wait_line("Draining: 1 clients", deadline=10)
            p.proc.send_signal(signal.SIGTERM)
            code = await asyncio.get_running_loop().run_in_executor(None, p.wait, 10)
            await ws.close()
            return code
        assert ops.run(go()) == 1
    finally:
        p.stop()


def test_drain_without_clients_exits_at_once(tmp_path, devserver):
    p = ops.start(tmp_path, devserver, DrainTimeout=30)
    try:
        p.proc.send_signal(signal.SIGTERM)
        assert p.wait(deadline=10) == 0
        assert "Draining: 0 clients, at most 30 s" in p.stderr()
    finally:
        p.stop()


def test_drain_with_concurrent_calls_answers_all_in_flight(tmp_path, devserver):
    p = ops.start(tmp_path, devserver, DrainTimeout=20, ConcurrentCalls=4)
    try:
        async def go():
            arrived = [ops.expect_arrivals(devserver, f"delay.{ms}") for ms in [1200, 600, 900]]
            ws = await websockets.connect(p.url)
            for i, ms in enumerate([1200, 600, 900]):
                await ws.send(ops.body(f"delay.{ms}", f"c{i}", id=i))
            for wait in arrived:
                await wait(1)
            p.proc.send_signal(signal.SIGTERM)
            answers = []
            try:
                while True:
                    answers.append(json.loads(await ws.recv())["body"]["result"])
            except websockets.ConnectionClosed as e:
                return answers, (e.rcvd.code, e.rcvd.reason) if e.rcvd else None
        answers, close = ops.run(go())
        assert answers == ["c1", "c2", "c0"]
        assert close == (1001, "going away")
        assert p.wait(deadline=20) == 0
    finally:
        p.stop()


CLIENTS = 64
# Calls a client sends over its life at most: it sends a new one for every answer.
CALLS_PER_CLIENT = 40


@pytest.mark.parametrize("slots", [1, 4])
def test_drain_of_busy_clients_ends_and_answers_every_call_the_backend_started(tmp_path, slots):
    """Clients keep calls in flight and send more for every answer. From the signal on no
    new call may run: every client gets 1001 well before the timeout, and every call that
    reached the backend is answered (so a call left unanswered at 1001 never ran)."""

    async def go():
        backend = await holding.HoldingBackend(late=1.0).start()
        cfg = gateway.gateway_config(gateway.free_port(), backend.port, ConcurrentCalls=slots,
                                     DrainTimeout=8)
        cfg["gRpc"]["Channels"] = 2
        p = gateway.start_gateway(str(tmp_path), cfg)
        loop = asyncio.get_running_loop()
        try:
            answered, closes = set(), []

            async def client(n):
                ws = await websockets.connect(p.url, max_queue=None)
                sent = 0

                async def call():
                    nonlocal sent
                    sent += 1
                    try:
                        await ws.send(ops.body("hold.x", f"{n}-{sent}", id=sent))
                    except websockets.ConnectionClosed:
                        pass  # the answers already received are still read below

                # Every slot busy, and two more waiting behind them.
                for _ in range(slots + 2):
                    await call()
                try:
                    while True:
                        answer = json.loads(await ws.recv())
                        answered.add(answer["body"]["result"])
                        if sent < CALLS_PER_CLIENT:
                            await call()
                except websockets.ConnectionClosed as e:
                    closes.append((e.rcvd.code, e.rcvd.reason) if e.rcvd else None)

            clients = [asyncio.create_task(client(n)) for n in range(CLIENTS)]
            # Every slot of every client holds a call that has reached the backend.
            await backend.wait_started(CLIENTS * slots)
            signalled = time.monotonic()
            p.proc.send_signal(signal.SIGTERM)
            await loop.run_in_executor(None, p.wait_line, "Draining: ")
            backend.release()
            await asyncio.gather(*clients)
            took = time.monotonic() - signalled
            code = await loop.run_in_executor(None, p.wait, 20)
            return answered, closes, took, code, list(backend.started), p.stderr()
        finally:
            p.stop()
            await backend.stop()

    answered, closes, took, code, started, log = ops.run(go(), deadline=60)
    drained = [line for line in log.splitlines() if "Drained:" in line]
    assert closes == [(1001, "going away")] * CLIENTS, \
        f"{closes.count((1001, 'going away'))} of {CLIENTS} got 1001; {drained}"
    assert took < 8
    unanswered = [tag for tag in started if tag not in answered]
    assert unanswered == [], f"{len(unanswered)} calls ran and got no answer"
    assert code == 0
    assert f"Drained: {CLIENTS} clients gone, 0 closed at the timeout" in log
