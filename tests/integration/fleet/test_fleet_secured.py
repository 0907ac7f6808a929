"""The fleet's Redis as production runs it: readiness that stays about serving clients while
the broker is degraded, TLS (with a CA the test makes, a wrong one, client certificates) and
an ACL user, for pushes and for topics. Each Redis here is started by the test on loopback
and stopped by its PID."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "backend"))

import certs  # noqa: E402
import fleet  # noqa: E402
import gateway  # noqa: E402
import redis_server  # noqa: E402


@pytest.fixture
def started(tmp_path):
    """Starts gateways and Redis servers of a test; stops them all at its end."""
    running = []

    def gateway_(name, redis_address, topics=None, **push):
        g = fleet.fleet_gateway(name, str(tmp_path), fleet_devserver.port, redis_address, PingTimeout=1)
        g.config["push"].update(push)
        if topics is not None:
            g.config["topics"] = topics
        running.append(g.start())
        return g

    def redis_(args=(), tls=False):
        if not redis_server.RedisServer.available():
            pytest.skip("redis-server is not installed (scripts/setup installs it on Debian)")
        r = redis_server.RedisServer(str(tmp_path / f"redis{len(running)}"), args, tls)
        try:
            r.start()
        except RuntimeError as e:
            pytest.skip(f"redis-server cannot start here: {e}")
        running.append(r)
        return r

    fleet_devserver = gateway.start_devserver()
    running.append(fleet_devserver)
    yield gateway_, redis_
    for p in reversed(running):
        p.stop()


def broker_line(g):
    return g.proc.wait_line("Push broker: ")[0]


def test_readiness_stays_about_serving_clients_unless_the_fleet_is_essential(started):
    gateway_, _ = started
    nobody = f"127.0.0.1:{gateway.free_port()}"  # reserved and refusing: Redis is down
    serving = gateway_("gw1", nobody)
    essential = gateway_("gw2", nobody, ReadyNeedsBroker=True)
    assert f"Push broker: redis {nobody}" in broker_line(serving)
    fleet.wait_until(lambda: fleet.broker_up(serving) == 0, "the broker known down")
    code, text = serving.admin("/readyz")
    assert code == 200 and text.startswith(f"ready; push broker: redis {nobody}: "), (code, text)
    code, text = essential.admin("/readyz")
    assert code == 503 and text.startswith(f"push broker: redis {nobody}: "), (code, text)


def write(path, text):
    with open(path, "w") as f:
        f.write(text + "\n")
    return str(path)


def test_tls_to_redis_with_a_ca_and_client_certificates(started, tmp_path):
    gateway_, redis_ = started
    made = str(tmp_path / "certs")
    os.makedirs(made)
    c = certs.make(made)
    r = redis_(["--tls-cert-file", c["server"][0], "--tls-key-file", c["server"][1],
                "--tls-ca-cert-file", c["ca"][0], "--tls-auth-clients", "yes", "--loglevel", "verbose"], tls=True)
    mutual = dict(RedisTlsCaFile=c["ca"][0], RedisTlsCertFile=c["client"][0], RedisTlsKeyFile=c["client"][1])
    gw1, gw2 = gateway_("gw1", r.address, **mutual), gateway_("gw2", r.address, **mutual)
    assert f"Push broker: redis {r.address}, mutual TLS" in broker_line(gw1)
    for g in (gw1, gw2):
        fleet.wait_until(g.ready, f"{g.name} ready over TLS")
    clients = fleet.Pool()
    try:
        client = clients.connect(gw2)
        fleet.wait_until(lambda: fleet.request(gw1, "GET", f"/connections/{client.id}")[0] == 200, "seen over TLS")
        assert fleet.push(gw1, client.id, {"over": "tls"}) == (200, {"connections": 1})
        client.wait(lambda c: {"over": "tls"} in c.bodies(), "the push through Redis over TLS")
    finally:
        clients.stop()

    # A CA that did not sign the server's certificate: refused, and the reason told once
    # however often the gateway tries again.
    wrong = gateway_("gw3", r.address, RedisTlsCaFile=c["otherca"][0], RedisTlsCertFile=c["client"][0],
                     RedisTlsKeyFile=c["client"][1])
    assert ", mutual TLS" in broker_line(wrong)
    line = wrong.proc.wait_line("Push broker down: ")[0]
    assert "certificate not trusted by push.RedisTlsCaFile" in line, line
    fleet.wait_until(lambda: open(r.logfile).read().count("Error accepting a client connection") >= 3,
                     "three refused handshakes")
    assert wrong.proc.count_lines(lambda l: "Push broker down" in l) == 1, wrong.proc.stderr()
    assert fleet.broker_up(wrong) == 0

    # The right CA but no client certificate: Redis refuses it.
    anonymous = gateway_("gw4", r.address, RedisTlsCaFile=c["ca"][0])
    assert broker_line(anonymous).rstrip().endswith(", TLS")
    anonymous.proc.wait_line("Push broker down: ")
    assert fleet.broker_up(anonymous) == 0


def test_an_acl_user_with_the_right_password_and_a_wrong_one(started, tmp_path):
    gateway_, redis_ = started
    secret = "acl-password-for-the-test-7f3a"
    r = redis_(["--user", "default", "off", "--user", "gateway", "on", f">{secret}", "~tavrin:*",
                "&tavrin:*", "+@all"])
    right = write(tmp_path / "right.pw", secret)
    wrong = write(tmp_path / "wrong.pw", "not-the-password-at-all")
    gw1 = gateway_("gw1", r.address, RedisUser="gateway", RedisPasswordFile=right)
    assert f"Push broker: redis {r.address}, ACL user gateway" in broker_line(gw1)
    fleet.wait_until(gw1.ready, "ready with the ACL user")
    assert fleet.broker_up(gw1) == 1

    gw2 = gateway_("gw2", r.address, RedisUser="gateway", RedisPasswordFile=wrong)
    line = gw2.proc.wait_line("Push broker down: ")[0]
    assert "WRONGPASS" in line, line
    assert fleet.broker_up(gw2) == 0
    for g in (gw1, gw2):
        assert secret not in g.proc.stderr() and "not-the-password" not in g.proc.stderr()


def test_topics_through_redis_over_mutual_tls_as_an_acl_user(started, tmp_path):
    gateway_, redis_ = started
    made = str(tmp_path / "certs")
    os.makedirs(made)
    c = certs.make(made)
    secret = "acl-password-for-the-topics-test-1b9e"
    r = redis_(["--tls-cert-file", c["server"][0], "--tls-key-file", c["server"][1],
                "--tls-ca-cert-file", c["ca"][0], "--tls-auth-clients", "yes",
                "--user", "default", "off", "--user", "gateway", "on", f">{secret}", "~tavrin:*", "&tavrin:*",
                "+@all"], tls=True)
    secured = dict(RedisTlsCaFile=c["ca"][0], RedisTlsCertFile=c["client"][0], RedisTlsKeyFile=c["client"][1],
                   RedisUser="gateway", RedisPasswordFile=write(tmp_path / "pw", secret))
    topics = {"Enabled": True, "HistorySize": 10, "AuthorizeMethod": "echo.allow"}
    gw1, gw2 = (gateway_(name, r.address, topics=topics, **secured) for name in ("gw1", "gw2"))
    for g in (gw1, gw2):
        line = g.proc.wait_line("Topics fleet: ")[0]
        assert f"Topics fleet: redis {r.address}, mutual TLS, ACL user gateway" in line, line
        fleet.wait_until(g.ready, f"{g.name} ready")
    clients = fleet.Pool()
    try:
        s = clients.subscriber(gw2)
        s.subscribe("room.tls")
        fleet.wait_until(lambda: fleet.request(gw1, "GET", "/topics/room.tls")[1].get("connections") == 1,
                         "the membership seen from gw1")
        assert fleet.request(gw1, "POST", "/topics/room.tls/messages", {"over": "tls"}) == \
            (200, {"offset": 1, "connections": 1})
        s.wait_offset("room.tls", 1)
        assert s.got["room.tls"][0]["body"] == {"over": "tls"}
        # Recovery on the other gateway reads the stream as the ACL user.
        t = clients.subscriber(gw1)
        assert t.subscribe("room.tls", since=0) == {"topic": "room.tls", "offset": 1, "recovered": True}
        assert t.offsets("room.tls") == [1]
    finally:
        clients.stop()
    for g in (gw1, gw2):
        assert secret not in g.proc.stderr()
