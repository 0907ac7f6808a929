"""Upgrades waiting for the backend's verdict are bounded: beyond auth.MaxPending a client is told
at once to try later, and the verdicts go over one backend connection however many wait."""

import asyncio
import os
import resource
import socket
import time

import pytest

import authgw
import gateway
import ops

# The development server's delay target answers after this long: longer than any deadline here.
NEVER = "delay.60000"


def backend_auth(**extra):
    return {"Mode": "backend", "Method": NEVER, **extra}


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_beyond_the_limit_a_close_says_try_later(tmp_path, devserver):
    p = authgw.start(tmp_path, devserver, backend_auth(MaxPending=2, TimeoutMs=30000), admin=True)
    held = []
    try:
        before = devserver.count_lines(gateway.arrivals(NEVER))
        for _ in range(2):
            s = socket.create_connection(("127.0.0.1", p.port), timeout=10)
            s.sendall(ops.upgrade_request(p.port))
            held.append(s)
        gateway.wait_arrived(devserver, NEVER, before + 2)
        assert authgw.run(authgw.closed_with(p.url)) == (1013, "try again later")
        counts = authgw.refused_counts(p)
        assert counts["too_many_pending"] == 1 and counts["backend_unavailable"] == 0
        p.wait_line("refused: too_many_pending")
    finally:
        for s in held:
            s.close()
        p.stop()


async def flood(port, count, pending):
    """Sends `count` upgrades, `pending` of which the gateway should hold; returns once every
    other one is answered, with the statuses so far and the tasks of the ones still waiting."""
    statuses, opened = [], asyncio.Semaphore(64)
    answered = asyncio.Event()

    async def one():
        async with opened:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(ops.upgrade_request(port))
            await writer.drain()
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            statuses.append(int(head.split()[1]))
            if len(statuses) == count - pending:
                answered.set()
        finally:
            writer.close()

    tasks = [asyncio.create_task(one()) for _ in range(count)]
    try:
        # Thousands of handshakes: a sanitizer build on a busy machine needs a while.
        await asyncio.wait_for(answered.wait(), 4 * gateway.DEADLINE)
    except asyncio.TimeoutError:
        failed = [t.exception() for t in tasks if t.done() and t.exception()]
        raise AssertionError(f"{len(statuses)} answered, {failed[:3]} of {len(failed)} failed")
    return statuses, tasks


@pytest.mark.parametrize("channels", [0, 4])
def test_thousands_waiting_hold_few_descriptors_and_give_memory_back(tmp_path, channels):
    count, limit = 5000, 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 200
    if soft < want:
        if hard != resource.RLIM_INFINITY and hard < want:
            pytest.skip(f"the descriptor limit {hard} is below the {want} this test opens")
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    # Nothing answers the waiting upgrades but the end of the backend, which this test brings:
    # an API server of its own, and a deadline no run of the test reaches.
    backend = gateway.start_devserver(log_calls=False)
    p = authgw.start(tmp_path, backend, backend_auth(TimeoutMs=60000, RejectWith="http"),
                     grpc={"Channels": channels}, admin=True)
    try:
        pid = p.proc.pid
        # Serving: every thread and backend connection of the start is there.
        assert authgw.refused_counts(p)["too_many_pending"] == 0
        start_fds, start_rss = descriptors(pid), gateway.rss_kib(pid)

        async def go():
            statuses, tasks = await flood(p.port, count, limit)
            # Refused at once, with the status the deadline would give, while `limit` wait.
            assert statuses == [503] * (count - limit)
            waiting_fds = descriptors(pid)
            assert sum(1 for t in tasks if t.done()) == count - limit
            # The backend goes: every call in flight fails, and its upgrade with it.
            backend.stop()
            await asyncio.wait_for(asyncio.gather(*tasks), gateway.DEADLINE)
            return waiting_fds

        waiting_fds = asyncio.run(go())
        assert waiting_fds < limit + 100, (start_fds, waiting_fds)
        counts = authgw.refused_counts(p)
        assert counts["too_many_pending"] == count - limit
        assert counts["backend_unavailable"] == limit
        # One backend connection for every verdict: with Channels those made at start, else
        # the one made for verdicts beside the pool's idle one.
        assert authgw.metric(p, "tavrin_backend_connections_created_total") == (channels or 2)
        # The gateway closes each socket once it reads its client's end.
        deadline = time.monotonic() + gateway.DEADLINE
        while descriptors(pid) > start_fds + 5 and time.monotonic() < deadline:
            time.sleep(0.05)
        end_fds, end_rss = descriptors(pid), gateway.rss_kib(pid)
        print(f"channels {channels}: fds {start_fds} -> {waiting_fds} -> {end_fds}, "
              f"rss {start_rss} -> {end_rss} KiB")
        assert end_fds <= start_fds + 5
        # Before the bound: 18 -> 269 MB kept with Channels 0, 18 -> 109 MB with 4. The
        # sanitizer's quarantine holds freed memory on purpose.
        if not gateway.sanitized():
            assert end_rss < start_rss + 40 * 1024, (start_rss, end_rss)
    finally:
        p.stop()
        backend.stop()
