"""Three gateways that share a real Redis: pushes cross from one gateway to the client of
another, broadcasts and lookups are fleet-wide, a drained gateway leaves at once and a
killed one by expiry, and Redis lost and back is told in readiness (which stays 200: the
gateways still serve their clients) and recovered without a restart."""

import base64
import hashlib
import hmac
import json
import os
import re
import subprocess
import threading
import time

import pytest

import conftest
import fleet
import gateway


def status(g, cid):
    return fleet.request(g, "GET", f"/connections/{cid}")[0]


def seen_from(g, *cs):
    """Waits until `g` finds every one of these clients (their gateways announce them on a
    connection of their own)."""
    for c in cs:
        fleet.wait_until(lambda: status(g, c.id) == 200, f"{g.name} sees {c.id}")


def test_a_push_from_one_gateway_reaches_the_client_of_another(gateways, clients):
    gw1, gw2, gw3 = gateways
    c = clients.connect(gw3)
    seen_from(gw1, c)
    code, info = fleet.request(gw1, "GET", f"/connections/{c.id}")
    assert code == 200
    assert info["id"] == c.id and info["node"] == "gw3"
    assert re.fullmatch(r"127\.0\.0\.1:\d+", info["remoteAddr"]), info
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z", info["connectedAt"]), info
    assert "userId" not in info

    for n in range(1, 4):
        assert fleet.push(gw1 if n % 2 else gw2, c.id, {"n": n, "s": "<&>"}) == (200, {"connections": 1})
    got = c.wait_pushes(3)
    assert [(p["id"], p["body"]) for p in got] == [(n, {"n": n, "s": "<&>"}) for n in (1, 2, 3)]

    assert fleet.push(gw1, "no-such-connection", 1) == (404, {"error": "no such connection"})
    assert fleet.request(gw1, "GET", "/connections/no-such-connection")[0] == 404

    assert fleet.request(gw2, "DELETE", f"/connections/{c.id}?code=4002&reason=moved")[0] == 204
    assert c.wait_closed() == (4002, "moved")
    fleet.wait_until(lambda: status(gw1, c.id) == 404, "the closed client leaves the registry")


def test_a_broadcast_reaches_every_client_of_the_fleet(gateways, clients):
    cs = [clients.connect(g) for g in gateways for _ in range(2)]
    for g in gateways:
        seen_from(g, *cs)
    gw2 = gateways[1]
    # Clients of earlier tests may still be leaving: N counts what the registry holds.
    sent = []

    def broadcast():
        sent.append(len(sent) + 1)
        return fleet.request(gw2, "POST", "/broadcast", {"seq": sent[-1]}) == (200, {"connections": 6})

    fleet.wait_until(broadcast, "a broadcast that counts the six clients")
    for c in cs:
        c.wait(lambda c: {"seq": sent[-1]} in c.bodies(), f"broadcast {sent[-1]}")


def hs256(secret, claims):
    """A compact JWS token signed with HMAC-SHA256."""
    def b64(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
    head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    body = b64(json.dumps(claims).encode())
    sig = hmac.new(secret, f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{b64(sig)}"


def knows_auth(workdir, config):
    """Whether this build reads the auth section (tavrin-check warns of keys nobody reads)."""
    with open(os.path.join(workdir, "config.json"), "w") as f:
        json.dump(config, f)
    check = subprocess.run([os.path.join(gateway.BUILD, "tavrin-check")], cwd=workdir, env=gateway.clean_env(),
                           capture_output=True, text=True, timeout=gateway.DEADLINE)
    unread = re.search(r": auth(\.Mode)?: no setting reads this key", check.stderr)
    return check.returncode == 0 and unread is None


def test_a_user_push_reaches_the_users_connections_on_every_gateway(fleet_dir, devserver, redis, gateways,
                                                                     clients):
    secret = os.urandom(24).hex().encode()  # 48 bytes, no line break for the reader to drop
    signed = []
    for name in ("gw-auth1", "gw-auth2"):
        g = fleet.fleet_gateway(name, fleet_dir, devserver.port, redis.address, PingTimeout=conftest.PING_TIMEOUT)
        with open(os.path.join(g.workdir, "users.secret"), "wb") as f:
            f.write(secret)
        g.config["auth"] = {"Mode": "jwt", "JwtKeyFiles": [os.path.join(g.workdir, "users.secret")]}
        signed.append(g)
    if not knows_auth(signed[0].workdir, signed[0].config):
        pytest.skip("user ids come from authentication (auth.Mode), which this build does not have")
    try:
        for g in signed:
            g.start()
            fleet.wait_until(g.ready, f"{g.name} ready")

        def token(user):
            return hs256(secret, {"sub": user, "exp": int(time.time()) + 600})

        alice1 = clients.connect(signed[0], f"?access_token={token('alice')}")
        alice2 = clients.connect(signed[1], f"?access_token={token('alice')}")
        bob = clients.connect(signed[1], f"?access_token={token('bob')}")
        gw1 = gateways[0]
        seen_from(gw1, alice1, alice2, bob)
        assert fleet.request(gw1, "GET", f"/connections/{alice2.id}")[1]["userId"] == "alice"

        assert fleet.request(gw1, "POST", "/users/alice/messages", {"to": "alice"}) == (200, {"connections": 2})
        assert fleet.request(signed[0], "POST", "/users/bob/messages", "b") == (200, {"connections": 1})
        assert fleet.request(gw1, "POST", "/users/carol/messages", 0) == (200, {"connections": 0})
        for c in (alice1, alice2):
            assert [p["body"] for p in c.wait_pushes(1)] == [{"to": "alice"}]
        assert [p["body"] for p in bob.wait_pushes(1)] == ["b"]

        alice2.disconnect()
        fleet.wait_until(lambda: fleet.request(gw1, "POST", "/users/alice/messages", 1) == (200, {"connections": 1}),
                         "alice has one connection left")
    finally:
        for g in signed:
            g.stop()


def test_a_drained_gateway_leaves_the_registry_at_once(fleet_dir, devserver, redis, gateways, clients):
    g = fleet.fleet_gateway("gw-drained", fleet_dir, devserver.port, redis.address,
                            PingTimeout=conftest.PING_TIMEOUT, DrainTimeout=5).start()
    try:
        fleet.wait_until(g.ready, "ready")
        c = clients.connect(g)
        seen_from(gateways[0], c)
        assert g.drain(gateway.DEADLINE) == 0
        assert c.wait_closed()[0] == 1001
        # Expiry would take seconds more; the drain withdrew the entries before the exit.
        assert status(gateways[0], c.id) == 404
    finally:
        g.stop()


def test_the_entries_of_a_killed_gateway_expire(fleet_dir, devserver, redis, gateways, clients):
    g = fleet.fleet_gateway("gw-killed", fleet_dir, devserver.port, redis.address,
                            PingTimeout=conftest.PING_TIMEOUT).start()
    try:
        fleet.wait_until(g.ready, "ready")
        c = clients.connect(g)
        seen_from(gateways[0], c)
        g.kill()
        killed = time.monotonic()
        # Until they expire a push cannot be handed over (503); then nobody holds the id.
        fleet.wait_until(lambda: status(gateways[0], c.id) == 404, "the entries expire")
        print(f"entries of the killed gateway gone after {time.monotonic() - killed:.2f} s")
        assert fleet.push(gateways[0], c.id, 1)[0] == 404
    finally:
        g.stop()


def test_health_follows_a_subscription_that_went_silent(redis, gateways, clients):
    gw1, gw2, _ = gateways
    c = clients.connect(gw2)
    seen_from(gw1, c)
    redis.pause()  # every connection stays open; nothing comes back
    try:
        fleet.wait_until(lambda: fleet.broker_up(gw1) == 0, "tavrin_push_broker_up 0")
        # The gateway still serves its clients: ready, saying what is missing.
        code, text = gw1.admin("/readyz")
        assert code == 200 and text.startswith("ready; push broker: "), (code, text)
        assert "no heartbeat back through the subscription" in text, text
    finally:
        redis.resume()
    fleet.wait_until(gw1.ready, "ready again")
    assert fleet.broker_up(gw1) == 1
    fleet.wait_until(lambda: fleet.push(gw1, c.id, "again")[0] == 200, "pushes cross again")
    c.wait(lambda c: "again" in c.bodies(), "the push after the pause")


def field(text):
    data = text.encode()
    return f"{len(data)}:".encode() + data


def test_what_comes_through_redis_is_checked_again(redis, gateways, clients):
    """Messages written straight into a gateway's channel, as a gateway (or anyone with Redis)
    could: a close this gateway could not send is dropped, not half done."""
    gw1, gw2, _ = gateways
    c = clients.connect(gw2)
    seen_from(gw1, c)
    channel = "tavrin:push:node:gw2"
    for message in (b"x" + field(c.id) + field("4000") + b"r" * 124,
                    b"x" + field(c.id) + field("1000") + b"bye",
                    b"c" + field(c.id) + b"{not json"):
        assert redis.command("PUBLISH", channel, message.decode()) == ":1"
    # One channel keeps its order: once this push is there, the ones before were dropped.
    assert fleet.push(gw1, c.id, "after")[0] == 200
    c.wait(lambda c: "after" in c.bodies(), "the push after the dropped messages")
    assert c.close is None
    assert fleet.request(gw1, "DELETE", f"/connections/{c.id}?code=4003&reason=" + "r" * 123)[0] == 204
    assert c.wait_closed() == (4003, "r" * 123)


class Poster(threading.Thread):
    """Pushes to one client, one request after the other, counting the answers."""

    def __init__(self, g, client):
        super().__init__(daemon=True)
        self.g, self.client = g, client
        self.answers = []  # (sequence number, status)
        self.done = threading.Event()

    def run(self):
        seq = 0
        while not self.done.is_set() and seq < 20000:
            seq += 1
            self.answers.append((seq, fleet.push(self.g, self.client.id, seq)[0]))

    def count(self, code, after=0):
        return sum(1 for s, c in self.answers[after:] if c == code)

    def stop(self):
        self.done.set()
        self.join(gateway.DEADLINE)

    def lost(self):
        """Pushes answered 200 that never reached the client."""
        got = set(self.client.bodies())
        return [s for s, c in self.answers if c == 200 and s not in got]


def test_redis_lost_and_back_without_restarting_a_gateway(redis, gateways, clients):
    gw1, _, gw3 = gateways
    local, remote = clients.connect(gw1), clients.connect(gw3)
    seen_from(gw1, remote)
    posters = [Poster(gw1, local), Poster(gw1, remote)]
    for p in posters:
        p.start()
    try:
        fleet.wait_until(lambda: all(p.count(200) >= 20 for p in posters), "pushes before the loss")
        redis.kill()
        for g in gateways:
            fleet.wait_until(lambda: fleet.broker_up(g) == 0, f"{g.name}'s broker down")
            code, text = g.admin("/readyz")
            assert code == 200 and text.startswith("ready; push broker: redis 127.0.0.1:"), (code, text)
        marks = [len(p.answers) for p in posters]
        fleet.wait_until(lambda: posters[0].count(200, marks[0]) >= 20, "local pushes while Redis is down")
        fleet.wait_until(lambda: posters[1].count(503, marks[1]) >= 20, "remote pushes refused")
        down_local = posters[0].answers[marks[0]:]
        down_remote = posters[1].answers[marks[1]:]

        redis.restart()
        for g in gateways:
            fleet.wait_until(g.ready, f"{g.name} ready again")
            assert fleet.broker_up(g) == 1
        marks = [len(p.answers) for p in posters]
        fleet.wait_until(lambda: posters[1].count(200, marks[1]) >= 20, "remote pushes after the return")
    finally:
        for p in posters:
            p.stop()
    for p in posters:
        last = max(s for s, c in p.answers if c == 200)
        p.client.wait(lambda c: last in c.bodies(), f"push {last}")
    for p, name in zip(posters, ("local", "remote")):
        print(f"{name}: sent {len(p.answers)}, answered 200 {p.count(200)}, refused 503 {p.count(503)}, "
              f"delivered {len(p.client.bodies())}, lost {len(p.lost())}: {p.lost()[:10]}")
    assert all(c == 200 for _, c in down_local), "local pushes work while Redis is down"
    assert all(c == 503 for _, c in down_remote), "pushes that need Redis answer 503"
    assert posters[0].lost() == []
    assert posters[1].count(404) == 0, "a client that is there is never reported gone"
    # Only what Redis had taken and not yet written when it was killed may be lost.
    assert len(posters[1].lost()) <= 1, posters[1].lost()
    for p in posters:
        ids = [m["id"] for m in p.client.pushes]
        assert ids == list(range(1, len(ids) + 1)), "ids count only what was queued"
        assert sorted(set(p.client.bodies())) == p.client.bodies(), "order kept, nothing twice"
