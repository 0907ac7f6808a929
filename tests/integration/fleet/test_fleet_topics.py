"""Topics across three gateways that share a real Redis: one publication reaches the
subscribers of every gateway in offset order, offsets never repeat however many gateways
publish, a client that moves to another gateway recovers what it missed from the history,
counts cover the fleet, a killed gateway's memberships expire, and after Redis restarted
empty the offsets go on from what the gateways delivered while recovery across the lost
history answers false."""

import http.client
import json
import threading
import time

import pytest

import conftest
import fleet

HISTORY = 600


def topics_gateway(name, fleet_dir, devserver, redis):
    g = fleet.fleet_gateway(name, fleet_dir, devserver.port, redis.address,
                            PingTimeout=conftest.PING_TIMEOUT)
    # The development API server's echo target answers OK: every subscribe is allowed.
    g.config["topics"] = {"Enabled": True, "HistorySize": HISTORY, "AuthorizeMethod": "echo.allow"}
    return g


@pytest.fixture(scope="module")
def gateways(fleet_dir, devserver, redis):
    gs = [topics_gateway(f"tg{i}", fleet_dir, devserver, redis) for i in (1, 2, 3)]
    with fleet.running(gs):
        yield gs


@pytest.fixture
def pool():
    p = fleet.Pool()
    yield p
    p.stop()


def connect(pool, g):
    return pool.subscriber(g)


def publish(g, topic, body):
    return fleet.request(g, "POST", f"/topics/{topic}/messages", body)


def subscribers(g, topic):
    code, body = fleet.request(g, "GET", f"/topics/{topic}?connections=1")
    assert code == 200, (code, body)
    return body


def counted(gs, topic, n):
    """Waits until every gateway counts `n` subscribers of `topic`."""
    for g in gs:
        fleet.wait_until(lambda: subscribers(g, topic)["connections"] == n, f"{g.name} counts {n} on {topic}")


class Publisher(threading.Thread):
    """Publishes `count` bodies {"n": i} to `topic` through one keep-alive connection to `g`,
    as fast as the answers come; keeps each answer."""

    def __init__(self, g, topic, count, tag):
        super().__init__(daemon=True)
        self.g, self.topic, self.count, self.tag = g, topic, count, tag
        self.answers = []

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.g.admin_port, timeout=fleet.DEADLINE)
        headers = {"Content-Type": "application/json", "Authorization": f"Bearer {fleet.KEY}"}
        try:
            for i in range(self.count):
                conn.request("POST", f"/topics/{self.topic}/messages",
                             body=json.dumps({"n": i, "from": self.tag}), headers=headers)
                r = conn.getresponse()
                text = r.read().decode()
                self.answers.append((r.status, json.loads(text) if r.status == 200 else text))
        finally:
            conn.close()


def test_one_publication_reaches_the_subscribers_of_every_gateway(gateways, pool):
    subs = [connect(pool, g) for g in gateways for _ in range(2)]
    for s in subs:
        answer = s.subscribe("room.1")
        assert answer["topic"] == "room.1" and answer["offset"] == 0, answer
    counted(gateways, "room.1", 6)
    ids = subscribers(gateways[1], "room.1")["ids"]
    assert len(ids) == 6 and len(set(ids)) == 6
    for n, g in enumerate(gateways, 1):
        assert publish(g, "room.1", {"n": n, "s": "<&>"}) == (200, {"offset": n, "connections": 6})
    for s in subs:
        s.wait_offset("room.1", 3)
        assert [(m["offset"], m["body"]) for m in s.got["room.1"]] == \
            [(n, {"n": n, "s": "<&>"}) for n in (1, 2, 3)]
    # A topic nobody holds: published, counted nowhere.
    assert publish(gateways[0], "room.empty", 1) == (200, {"offset": 1, "connections": 0})


def test_a_thousand_publications_from_three_gateways_in_order_without_gap(gateways, pool):
    subs = [connect(pool, g) for g in gateways]
    for s in subs:
        s.subscribe("room.1000")
    counted(gateways, "room.1000", 3)
    publishers = [Publisher(g, "room.1000", 334 if i < 1 else 333, g.name) for i, g in enumerate(gateways)]
    for p in publishers:
        p.start()
    for p in publishers:
        p.join(fleet.DEADLINE * 4)
    offsets = sorted(a[1]["offset"] for p in publishers for a in p.answers if a[0] == 200)
    assert offsets == list(range(1, 1001))
    for s in subs:
        s.wait_offset("room.1000", 1000)
        assert s.offsets("room.1000") == list(range(1, 1001))


def test_two_gateways_at_full_speed_never_hand_out_one_offset_twice(gateways, pool):
    s = connect(pool, gateways[2])
    s.subscribe("room.race")
    counted(gateways, "room.race", 1)
    publishers = [Publisher(gateways[0], "room.race", 400, "a"), Publisher(gateways[1], "room.race", 400, "b")]
    for p in publishers:
        p.start()
    for p in publishers:
        p.join(fleet.DEADLINE * 4)
    handed = [a[1]["offset"] for p in publishers for a in p.answers]
    assert all(a[0] == 200 for p in publishers for a in p.answers)
    assert sorted(handed) == list(range(1, 801)), "each offset once, none skipped"
    s.wait_offset("room.race", 800)
    assert s.offsets("room.race") == list(range(1, 801))
    # What each gateway was told matches what the subscriber got for that offset.
    got = {m["offset"]: m["body"] for m in s.got["room.race"]}
    for p in publishers:
        for i, (_, answer) in enumerate(p.answers):
            assert got[answer["offset"]] == {"n": i, "from": p.tag}


def test_a_client_that_moves_to_another_gateway_recovers_without_loss_or_duplicate(gateways, pool):
    gw1, gw2, gw3 = gateways
    first = connect(pool, gw1)
    first.subscribe("room.move")
    counted(gateways, "room.move", 1)
    p = Publisher(gw3, "room.move", 500, "p")
    p.start()
    first.wait(lambda: len(first.offsets("room.move")) >= 100, "100 publications before the kill")
    first.kill()
    seen = first.offsets("room.move")
    again = connect(pool, gw2)
    answer = again.subscribe("room.move", since=seen[-1])
    assert answer["recovered"] is True, answer
    p.join(fleet.DEADLINE * 4)
    assert len(p.answers) == 500 and all(a[0] == 200 for a in p.answers)
    again.wait_offset("room.move", 500)
    assert seen + again.offsets("room.move") == list(range(1, 501)), \
        (seen[-3:], again.offsets("room.move")[:3], answer)
    print(f"moved after {len(seen)}; recovered from the history up to offset {answer['offset']}")


def test_recovery_beyond_the_history_answers_recovered_false(gateways, pool):
    for _ in range(HISTORY + 50):
        assert publish(gateways[0], "room.old", 0)[0] == 200
    s = connect(pool, gateways[1])
    assert s.subscribe("room.old", since=10) == {"topic": "room.old", "offset": HISTORY + 50, "recovered": False}
    assert s.offsets("room.old") == [], "nothing handed out of a history with a hole"
    # Within the history it recovers.
    t = connect(pool, gateways[2])
    answer = t.subscribe("room.old", since=HISTORY)
    assert answer == {"topic": "room.old", "offset": HISTORY + 50, "recovered": True}
    assert t.offsets("room.old") == list(range(HISTORY + 1, HISTORY + 51))


def test_the_memberships_of_a_killed_gateway_expire(fleet_dir, devserver, redis, gateways, pool):
    g = topics_gateway("tg-killed", fleet_dir, devserver, redis).start()
    try:
        fleet.wait_until(g.ready, "ready")
        connect(pool, g).subscribe("room.kill")
        connect(pool, gateways[0]).subscribe("room.kill")
        counted(gateways, "room.kill", 2)
        g.kill()
        killed = time.monotonic()
        counted(gateways, "room.kill", 1)
        print(f"memberships of the killed gateway gone after {time.monotonic() - killed:.2f} s")
        assert publish(gateways[1], "room.kill", 1)[1]["connections"] == 1
    finally:
        g.stop()


def test_the_api_server_subscribes_a_connection_held_by_another_gateway(gateways, pool):
    gw1, gw2, gw3 = gateways
    s = connect(pool, gw2)
    s.subscribe("who.remote")
    counted([gw1], "who.remote", 1)
    cid = subscribers(gw1, "who.remote")["ids"][0]
    # Asked of gw1, applied by gw2 that holds the connection; "a/b" travels percent-encoded.
    for topic, path in (("room.remote", "room.remote"), ("a/b", "a%2Fb")):
        assert fleet.request(gw1, "PUT", f"/connections/{cid}/topics/{path}") == (204, "")
        counted(gateways, path, 1)
        assert publish(gw3, path, {"n": 1}) == (200, {"offset": 1, "connections": 1})
        s.wait_offset(topic, 1)
        assert [m["body"] for m in s.got[topic]] == [{"n": 1}]
        assert fleet.request(gw1, "DELETE", f"/connections/{cid}/topics/{path}") == (204, "")
        counted(gateways, path, 0)
        assert publish(gw3, path, 2) == (200, {"offset": 2, "connections": 0})
    for method in ("PUT", "DELETE"):
        assert fleet.request(gw1, method, "/connections/nobody/topics/room.remote") == \
            (404, {"error": "no such connection"})


# Last in this file: it restarts the module's Redis.
def test_redis_restarted_empty_answers_503_then_offsets_go_on_and_recovery_says_false(redis, gateways, pool):
    gw1, gw2, gw3 = gateways
    s = connect(pool, gw2)
    s.subscribe("room.restart")
    counted(gateways, "room.restart", 1)
    for n in range(1, 6):
        assert publish(gw1, "room.restart", n)[0] == 200
    s.wait_offset("room.restart", 5)

    # Readiness follows the push broker; the topics fleet says in a line of its own when it is
    # up again, on links of its own that may still be waiting out their back-off.
    fleet_ups = [g.proc.count_lines(lambda line: "Topics fleet up" in line) for g in gateways]
    redis.kill()
    fleet.wait_until(lambda: publish(gw1, "room.restart", 0)[0] == 503, "publishing answers 503")
    assert fleet.request(gw3, "GET", "/topics/room.restart")[0] == 503
    # A connection of another gateway cannot be reached either.
    assert fleet.request(gw1, "PUT", "/connections/elsewhere/topics/room.restart") == \
        (503, {"error": "push broker unavailable"})
    late = connect(pool, gw3)  # a subscribe while Redis is down is refused
    late.subscribe("room.restart")
    assert "error" in late.answers[late.next], late.answers[late.next]

    redis.restart()
    for g, ups in zip(gateways, fleet_ups):
        fleet.wait_until(g.ready, f"{g.name} ready again")
        g.proc.wait_line("Topics fleet up", count=ups + 1)
    # The subscriber's gateway wrote its membership again, hears the topic again, and raised
    # the topic's offset to the newest it delivered.
    counted(gateways, "room.restart", 1)
    assert publish(gw3, "room.restart", "after") == (200, {"offset": 6, "connections": 1})
    s.wait_offset("room.restart", 6)
    assert s.offsets("room.restart") == [1, 2, 3, 4, 5, 6]
    # One who saw 5 misses nothing; one who saw 3 cannot recover 4 and 5, which went with Redis.
    assert connect(pool, gw1).subscribe("room.restart", since=5) == \
        {"topic": "room.restart", "offset": 6, "recovered": True}
    assert connect(pool, gw1).subscribe("room.restart", since=3)["recovered"] is False
