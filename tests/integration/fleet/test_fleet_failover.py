"""The fleet under Sentinel: a primary, two replicas and three Sentinels on loopback, three
gateways that ask the Sentinels for the primary. One Sentinel is down from the start (the
gateways are given it first); then the primary is killed while pushes go between the
gateways, and the time until pushes are delivered again through the new primary is measured
with what was answered and delivered meanwhile; topics follow the primary too, their offsets
going on. The old primary comes back as a replica."""

import os
import threading
import time

import pytest

import fleet
import gateway
import redis_server

POSTS = 3000  # per poster, at most: the load is bounded in count as in time


@pytest.fixture
def ha(tmp_path):
    if not redis_server.Sentinel.available():
        pytest.skip("redis-server or redis-sentinel is not installed (scripts/setup installs them)")
    started = []
    try:
        primary = redis_server.RedisServer(str(tmp_path / "primary")).start()
        started.append(primary)
        replicas = [redis_server.Replica(str(tmp_path / f"replica{i}"), primary).start() for i in (1, 2)]
        started += replicas
        sentinels = [redis_server.Sentinel(str(tmp_path / f"sentinel{i}"), primary.port).start() for i in (1, 2, 3)]
        started += sentinels
    except RuntimeError as e:
        for p in started:
            p.stop()
        pytest.skip(f"Redis or Sentinel cannot start here: {e}")
    devserver = gateway.start_devserver()
    started.append(devserver)
    try:
        # As if Redis had run for long (see conftest.py).
        assert primary.command("SET", "tavrin:push:since", "0") == "+OK"
        fleet.wait_until(lambda: primary.query("INFO", "replication")[0].count("state=online") == 2,
                         "both replicas in sync")
        for s in sentinels:
            fleet.wait_until(lambda: s.command("SENTINEL", "replicas", "tavrin") == "*2", "the Sentinel knows the replicas")
            fleet.wait_until(lambda: s.command("SENTINEL", "sentinels", "tavrin") == "*2", "the Sentinel knows the others")
        yield primary, replicas, sentinels, devserver, started
    finally:
        for p in reversed(started):
            p.stop()


class Poster(threading.Thread):
    """Pushes numbered messages to one client, one after the other, noting when each was sent
    and its status."""

    def __init__(self, g, client):
        super().__init__(daemon=True)
        self.g, self.client = g, client
        self.answers = []  # (sequence number, sent at, status)
        self.done = threading.Event()

    def run(self):
        seq = 0
        while not self.done.is_set() and seq < POSTS:
            seq += 1
            sent = time.monotonic()
            try:
                code = fleet.push(self.g, self.client.id, seq)[0]
            except OSError:
                code = 0
            self.answers.append((seq, sent, code))
            time.sleep(0.002)  # about 300 a second each: three of them near 1,000 in all

    def stop(self):
        self.done.set()
        self.join(gateway.DEADLINE)


def test_a_primary_killed_under_pushes_fails_over_without_a_restart(ha, tmp_path):
    primary, replicas, sentinels, devserver, started = ha
    addresses = [f"127.0.0.1:{s.port}" for s in sentinels]
    gws = []
    for i in (1, 2, 3):
        g = fleet.fleet_gateway(f"gw{i}", str(tmp_path), devserver.port, "", PingTimeout=1)
        g.config["push"].update(Redis="", RedisSentinels=addresses)
        g.config["topics"] = {"Enabled": True, "HistorySize": 10, "AuthorizeMethod": "echo.allow"}
        started.append(g.start())
        gws.append(g)
    assert "Push broker: sentinel tavrin via 3 sentinels" in gws[0].proc.wait_line("Push broker: ")[0]
    assert "Topics fleet: sentinel tavrin via 3 sentinels" in gws[0].proc.wait_line("Topics fleet: ")[0]
    for g in gws:
        fleet.wait_until(g.ready, f"{g.name} ready through the Sentinels")

    # A Sentinel down: the gateways skip it (it is the first they were given).
    sentinels[0].kill()

    pool = fleet.Pool()
    try:
        cs = [pool.connect(g) for g in gws]
        subscriber = pool.subscriber(gws[1])
        subscriber.subscribe("room.ha")
        fleet.wait_until(lambda: fleet.request(gws[0], "GET", "/topics/room.ha")[1].get("connections") == 1,
                         "the topic's member seen from another gateway")
        assert fleet.request(gws[0], "POST", "/topics/room.ha/messages", "before")[1]["offset"] == 1
        subscriber.wait_offset("room.ha", 1)
        # Each poster pushes through one gateway to the client of the next.
        posters = [Poster(gws[i], cs[(i + 1) % 3]) for i in range(3)]
        for i, p in enumerate(posters):
            fleet.wait_until(lambda: fleet.request(gws[i], "GET", f"/connections/{p.client.id}")[0] == 200,
                             "the client seen from the other gateway")
        for p in posters:
            p.start()
        try:
            fleet.wait_until(lambda: all(sum(1 for a in p.answers if a[2] == 200) >= 50 for p in posters),
                             "pushes before the kill")
            killed = time.monotonic()
            primary.kill()
            # Delivered again: a push sent after the kill, answered 200, that reached its client.
            def again():
                for p in posters:
                    got = set(p.client.bodies())
                    for seq, sent, code in p.answers:
                        if sent > killed and code == 200 and seq in got:
                            return True
                return False
            fleet.wait_until(again, "a push delivered through the new primary", deadline=60)
            marks = [len(p.answers) for p in posters]
            fleet.wait_until(lambda: all(sum(1 for a in p.answers[m:] if a[2] == 200) >= 50
                                         for p, m in zip(posters, marks)), "pushes after the failover")
        finally:
            for p in posters:
                p.stop()
        for p in posters:
            last = max(seq for seq, _, code in p.answers if code == 200)
            p.client.wait(lambda c: last in c.bodies(), f"push {last}")

        first_again = min(sent for p in posters for seq, sent, code in p.answers
                          if sent > killed and code == 200 and seq in set(p.client.bodies()))
        refused = sum(1 for p in posters for _, sent, code in p.answers if sent > killed and code == 503)
        lost = [(p.g.name, seq) for p in posters for seq, _, code in p.answers
                if code == 200 and seq not in set(p.client.bodies())]
        twice = sum(len(p.client.bodies()) - len(set(p.client.bodies())) for p in posters)
        total = sum(len(p.answers) for p in posters)
        span = max(p.answers[-1][1] for p in posters) - min(p.answers[0][1] for p in posters)
        other = sorted({code for p in posters for _, _, code in p.answers} - {200, 503})
        print(f"failover: first push delivered again {first_again - killed:.2f} s after the kill; "
              f"{total} pushes ({total / span:.0f} a second), {refused} answered 503 meanwhile, {len(lost)} answered 200 and not "
              f"delivered {lost[:5]}, {twice} delivered twice, other statuses {other}")
        assert twice == 0
        assert other == [], "only 200 and 503: never a 404 for a live client"
        # Only what the primary had taken and not yet written to a subscriber when it died.
        assert len(lost) <= len(posters), lost
        assert first_again - killed < 30
        for g in gws:
            assert fleet.broker_up(g) == 1
            assert g.admin("/readyz") == (200, "ready")
        # Topics through the new primary: the next offset follows the one delivered before
        # the kill, even had the replica not yet taken it.
        fleet.wait_until(lambda: fleet.request(gws[2], "POST", "/topics/room.ha/messages", "after")[0] == 200,
                         "a publication through the new primary")
        subscriber.wait(lambda: "after" in [m["body"] for m in subscriber.got["room.ha"]], "the publication")
        after = [m["offset"] for m in subscriber.got["room.ha"] if m["body"] == "after"]
        assert after == [2], subscriber.got["room.ha"]

        # The old primary back: the Sentinels make it a replica of the new one.
        primary.restart()
        fleet.wait_until(lambda: primary.query("ROLE")[0] == "slave", "the old primary is a replica", deadline=60)
        c = cs[0]
        assert fleet.push(gws[2], c.id, "after the return") == (200, {"connections": 1})
        c.wait(lambda c: "after the return" in c.bodies(), "a push after the old primary returned")
    finally:
        pool.stop()
