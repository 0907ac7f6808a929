"""Several API servers on one target: round_robin and pick_first, a server killed and back,
and client-side health checking."""

import asyncio
import collections
import json
import signal
import time

import pytest
import websockets

import fleet
import gateway


@pytest.fixture
def three():
    servers = [fleet.devserver(name) for name in ("a", "b", "c")]
    yield servers
    for s in servers:
        s.stop()


@pytest.mark.parametrize("channels", [0, 4])
def test_round_robin_spreads_calls_evenly(tmp_path, three, channels):
    gw = fleet.start_gateway(tmp_path, three, LoadBalancing="round_robin", Channels=channels)
    try:
        assert gw.wait_line("Backend: " + fleet.target(three) + ", round_robin, clear text")
        fleet.wait_until_connected(three, max(channels, 1))
        counts = collections.Counter(fleet.names(fleet.run(fleet.whoami(gw.url, 300))))
        print(f"round_robin, Channels {channels}: {dict(sorted(counts.items()))}")
        assert set(counts) == {"a", "b", "c"}, counts
        assert all(80 <= n <= 120 for n in counts.values()), counts
    finally:
        gw.stop()


@pytest.mark.parametrize("channels", [0, 4])
@pytest.mark.parametrize("policy", [None, "pick_first"])
def test_pick_first_sends_every_call_to_one_server(tmp_path, three, channels, policy):
    settings = {"Channels": channels, **({"LoadBalancing": policy} if policy else {})}
    gw = fleet.start_gateway(tmp_path, three, **settings)
    try:
        counts = collections.Counter(fleet.names(fleet.run(fleet.whoami(gw.url, 300))))
        assert len(counts) == 1 and sum(counts.values()) == 300, counts
    finally:
        gw.stop()


async def steady(url, clients, stop, results):
    """`clients` connections, each one call in flight at a time, until `stop` is set; every
    answer goes to `results` as (name or None, error or None)."""
    async def one(c):
        async with websockets.connect(url) as ws:
            i = 0
            while not stop.is_set() and i < 5000:
                i += 1
                await ws.send(fleet.request(i, "delay.20", "x"))
                answer = json.loads(await ws.recv())
                results.append(answer.get("error"))
    await asyncio.gather(*(one(c) for c in range(clients)))


@pytest.mark.parametrize("channels", [0, 4])
def test_a_killed_server_fails_only_its_calls_in_flight_and_is_used_again(tmp_path, three, channels):
    clients = 8
    gw = fleet.start_gateway(tmp_path, three, LoadBalancing="round_robin", Channels=channels)
    victim = three[1]
    try:
        fleet.wait_until_connected(three, max(channels, 1))

        async def scenario():
            stop, results = asyncio.Event(), []
            load = asyncio.create_task(steady(gw.url, clients, stop, results))
            # Calls reach the victim: it is in the rotation.
            await asyncio.to_thread(victim.wait_line, "exec delay.20", count=20)
            before = len(results)
            fleet.kill(victim)
            # The load goes on over the other two.
            while len(results) < before + 200:
                await asyncio.sleep(0.01)
            stop.set()
            await load
            return results

        results = fleet.run(scenario())
        errors = [e for e in results if e is not None]
        print(f"kill, Channels {channels}: {len(results)} calls, {len(errors)} failed")
        # At most one call per client was in flight on the victim when it died.
        assert len(errors) <= clients, errors
        assert all(e["code"] == -32000 and e["data"]["code"] == 14 for e in errors), errors

        back = fleet.devserver("b", victim.port)
        three[1] = back
        end = time.monotonic() + gateway.DEADLINE
        seen = set()
        while "b" not in seen and time.monotonic() < end:
            seen.update(fleet.names(fleet.run(fleet.whoami(gw.url, 30))))
        assert "b" in seen, "the restarted server got no call"
    finally:
        gw.stop()


@pytest.mark.parametrize("channels, service", [(0, ""), (4, ""), (0, "TavrinApiServer")])
def test_a_server_not_serving_gets_no_calls_until_it_serves_again(tmp_path, three, channels, service):
    gw = fleet.start_gateway(tmp_path, three, LoadBalancing="round_robin", HealthCheck=True,
                             HealthCheckService=service, Channels=channels)
    sick = three[2]
    try:
        assert gw.wait_line(", round_robin, health checked" + (f" ({service})" if service else "") + ", clear text")
        fleet.wait_until_connected(three, max(channels, 1))
        assert "c" in fleet.names(fleet.run(fleet.whoami(gw.url, 30)))

        sick.proc.send_signal(signal.SIGUSR1)
        sick.wait_line("health: NOT_SERVING")
        turned = time.monotonic()

        async def until_it_is_left_out():
            """Calls until a second has passed since the turn and 150 in a row missed the
            server that is not serving; when the last call that reached it was sent."""
            async with websockets.connect(gw.url) as ws:
                last, missed, i = None, 0, 0
                while missed < 150 or time.monotonic() - turned < 1.0:
                    i += 1
                    sent = time.monotonic()
                    await ws.send(fleet.request(i, "whoami.x"))
                    name = json.loads(await ws.recv())["body"]["result"]
                    missed = 0 if name == "c" else missed + 1
                    last = sent - turned if name == "c" else last
                return last

        last = fleet.run(until_it_is_left_out())
        print(f"health, Channels {channels}: last call to the server not serving sent "
              f"{last if last is None else round(last, 3)} s after the turn")
        # The turn reaches the gateway at once; a sanitizer build is slower at everything.
        assert last is None or last < (3.0 if gateway.sanitized() else 1.0), last

        sick.proc.send_signal(signal.SIGUSR2)
        sick.wait_line("health: SERVING")
        end = time.monotonic() + gateway.DEADLINE
        seen = set()
        while "c" not in seen and time.monotonic() < end:
            seen.update(fleet.names(fleet.run(fleet.whoami(gw.url, 30))))
        assert "c" in seen, "the server serving again got no call"
    finally:
        gw.stop()


def test_devserver_busy_target_answers_like_echo_and_refuses_bad_times(tmp_path, three):
    gw = fleet.start_gateway(tmp_path, three[:1])
    try:
        answers = fleet.run(fleet.calls(gw.url, *[fleet.request(i, m, "a", "b") for i, m in
                                                  enumerate(["busy.0", "busy.2000", "busy.-1", "busy.100001", "busy.x"])]))
        assert [a.get("body") for a in answers[:2]] == [{"result": "a,b"}] * 2
        for a in answers[2:]:
            assert a["error"]["data"]["code"] == 3, a  # InvalidArgument
            assert "busy wants microseconds from 0 to 100000" in a["error"]["message"]
    finally:
        gw.stop()
