"""Topics over a Redis that holds what no gateway wrote (another client of a shared Redis, a
bad restore): a history read hands clients only JSON bodies in offset order, and whatever it
leaves out makes the recovery say false rather than pass a gap for whole."""

import asyncio
import json
import time

import pytest
import websockets

import fleet


@pytest.fixture(scope="module")
def gw(fleet_dir, devserver, redis):
    g = fleet.fleet_gateway("garbage", fleet_dir, devserver.port, redis.address)
    g.config["topics"] = {"Enabled": True, "HistorySize": 100, "AuthorizeMethod": "echo.allow"}
    with fleet.running([g]):
        yield g


def history(redis, topic, entries):
    """Writes `entries` ([(offset, body)]) as the topic's history, its offset the last one."""
    now = str(int(time.time() * 1000))
    for offset, body in entries:
        assert redis.command("XADD", f"tavrin:topics:history:{topic}", f"{offset}-0", "t", now, "b", body).startswith("$")
    assert redis.command("SET", f"tavrin:topics:offset:{topic}", entries[-1][0]) == "+OK"


async def subscribe(g, body):
    """(frames before the answer, the answer's body); every text must be JSON."""
    async with websockets.connect(f"ws://127.0.0.1:{g.port}/rpc") as ws:
        await ws.send(json.dumps({"protocol": "topics", "id": 1, "body": body}))
        frames = []
        while True:
            msg = json.loads(await ws.recv())
            if msg.get("id") == 1:
                return frames, msg.get("body") or msg.get("error")
            frames.append(msg["offset"])


@pytest.mark.parametrize("entries, since, frames, recovered", [
    # What a gateway writes: recovered whole (the case the others are measured against).
    ([(1, "1"), (2, '"two"'), (3, "{}")], 0, [1, 2, 3], True),
    # Bodies that are not JSON are never sent; without them the history is not whole.
    ([(1, "not json{"), (2, '"ok"'), (3, '{"a":')], 0, [], False),
    ([(1, "1"), (2, "2"), (3, "[")], 1, [], False),
    # A gap inside the history, not only before its first entry.
    ([(1, "1"), (4, "4"), (5, "5")], 0, [], False),
    ([(2, "2"), (3, "3")], 1, [2, 3], True),
], ids=["whole", "not-json", "not-json-last", "gap", "from-since"])
def test_a_history_read_leaves_out_what_no_gateway_wrote(redis, gw, entries, since, frames, recovered):
    topic = f"garbage.{len(entries)}.{since}.{abs(hash(str(entries)))}"
    history(redis, topic, entries)
    got, answer = asyncio.run(asyncio.wait_for(subscribe(gw, {"subscribe": topic, "since": since}),
                                               fleet.DEADLINE))
    assert got == frames
    assert answer == {"topic": topic, "offset": entries[-1][0], "recovered": recovered}


def test_a_fresh_subscribe_without_since_is_recovered(gw):
    got, answer = asyncio.run(asyncio.wait_for(subscribe(gw, {"subscribe": "garbage.fresh"}), fleet.DEADLINE))
    assert got == [] and answer == {"topic": "garbage.fresh", "offset": 0, "recovered": True}
