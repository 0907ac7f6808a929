"""Fixtures of the fleet tests: one Redis, one development API server, three gateways."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "gateway"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "deploy"))

import fleet  # noqa: E402
import gateway  # noqa: E402
import redis_server  # noqa: E402

# Pings every 0.9 s, so a gateway's entries outlive it by about 2.7 s.
PING_TIMEOUT = 1


@pytest.fixture(scope="module")
def redis(tmp_path_factory):
    if not redis_server.RedisServer.available():
        pytest.skip("redis-server is not installed (scripts/setup installs it on Debian)")
    r = redis_server.RedisServer(str(tmp_path_factory.mktemp("redis")))
    try:
        r.start()
    except RuntimeError as e:
        pytest.skip(f"redis-server cannot start here: {e}")
    # As if Redis had run for long: the gateways take an id nobody holds for gone at once,
    # not only once they all had the time to write their entries.
    assert r.command("SET", "tavrin:push:since", "0") == "+OK"
    yield r
    r.stop()


@pytest.fixture(scope="module")
def devserver():
    p = gateway.start_devserver()
    yield p
    p.stop()


@pytest.fixture(scope="module")
def fleet_dir(tmp_path_factory):
    return str(tmp_path_factory.mktemp("fleet"))


@pytest.fixture(scope="module")
def gateways(fleet_dir, devserver, redis):
    gs = [fleet.fleet_gateway(f"gw{i}", fleet_dir, devserver.port, redis.address, PingTimeout=PING_TIMEOUT)
          for i in (1, 2, 3)]
    with fleet.running(gs):
        yield gs


@pytest.fixture
def clients():
    p = fleet.Pool()
    yield p
    p.stop()
