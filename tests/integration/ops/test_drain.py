"""The graceful drain: SIGTERM lets every call finish, closes with 1001, and exits 0."""

import asyncio
import json
import signal
import socket
import time

import pytest
import websockets

import gateway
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
