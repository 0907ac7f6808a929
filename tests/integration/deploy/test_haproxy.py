"""Three gateways behind HAProxy configured from deploy/haproxy/tavrin.cfg."""

import asyncio
import concurrent.futures
import json
import resource
import signal

import pytest
import websockets

import cases
import cluster
import gateway
import load
import proxies


@pytest.fixture(scope="module")
def haproxy(tmp_path_factory, gateways, certificate):
    cert, _, both = certificate
    p = proxies.start_haproxy(str(tmp_path_factory.mktemp("haproxy")), gateways.gateways, both)
    p.tls = proxies.client_tls(cert)
    p.url = f"wss://127.0.0.1:{p.ports['tls']}/rpc"
    yield p
    p.stop()


def up(haproxy, name):
    return proxies.haproxy_servers(haproxy)[name][0] == "UP"


def test_calls_spread_over_every_gateway(haproxy, gateways):
    for g in gateways.gateways:
        load.wait_until(lambda: up(haproxy, g.name), f"{g.name} UP", lambda: proxies.haproxy_servers(haproxy))
    cases.spread_over_every_gateway(gateways, [(haproxy.url, haproxy.tls)], clients=24)


def test_only_rpc_is_reachable(haproxy, gateways):
    cases.only_rpc_is_reachable(gateways, haproxy.ports["tls"], haproxy.tls)


def test_plain_http_redirects_to_https(haproxy):
    cases.redirects_to_https(haproxy.ports["http"])


def test_forwarded_for_is_the_clients_address(haproxy):
    cases.forwarded_for_is_the_clients_address(haproxy.url, haproxy.tls)


def test_query_strings_stay_out_of_the_log(haproxy):
    cases.query_string_stays_out_of_the_log(haproxy.url, haproxy.tls, haproxy.stdout)


def test_killed_gateway_clients_reconnect_and_the_others_see_nothing(haproxy, gateways):
    cases.kill_one_gateway(gateways, haproxy.url, haproxy.tls)


async def slow_call(url, ms):
    """One call that takes `ms` on the API server; returns (answer, close code)."""
    async with websockets.connect(url) as ws:
        await ws.send(json.dumps({"protocol": "jsonrpc", "id": 1,
                                  "body": {"method": f"delay.{ms}", "params": ["slow"]}}))
        answer = json.loads(await asyncio.wait_for(ws.recv(), 30))
        await asyncio.wait_for(ws.wait_closed(), 30)
        return answer, ws.close_code


def test_draining_gateway_leaves_the_balancer_and_comes_back(haproxy, gateways, devserver):
    """/readyz turns 503 during the drain: the check takes the gateway out while it still
    answers its last client, and puts it back once it is started again."""
    g = gateways.gateways[0]
    load.wait_until(lambda: up(haproxy, "gw1"), "gw1 UP", lambda: proxies.haproxy_servers(haproxy))
    # The drain lasts as long as this call: long enough for the checks to see it on a loaded
    # machine, shorter than the drain's time-out.
    arrived = devserver.count_lines(gateway.arrivals("delay.6000"))
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        call = pool.submit(asyncio.run, slow_call(f"ws://127.0.0.1:{g.port}/rpc", 6000))
        gateway.wait_arrived(devserver, "delay.6000", arrived + 1)
        g.proc.proc.send_signal(signal.SIGTERM)
        load.wait_until(lambda: proxies.haproxy_servers(haproxy)["gw1"][0] == "DOWN", "gw1 DOWN",
                        lambda: proxies.haproxy_servers(haproxy))
        assert g.proc.proc.poll() is None, "the drain ended before the check saw it"
        assert proxies.haproxy_servers(haproxy)["gw1"][1:] == ("L7STS", "503")
        answer, code = call.result(timeout=30)
    assert answer["body"] == {"result": "slow"} and code == 1001
    assert g.proc.wait(cluster.DRAIN_TIMEOUT + 10) == 0
    g.start()
    load.wait_until(lambda: up(haproxy, "gw1"), "gw1 UP again", lambda: proxies.haproxy_servers(haproxy))


def test_rolling_restart_loses_no_call(haproxy, gateways, devserver):
    cases.rolling_restart(gateways, devserver, haproxy.url, haproxy.tls,
                          ready=lambda g: g.ready() and up(haproxy, g.name))


def test_starts_as_shipped_within_a_20000_descriptor_limit(tmp_path, gateways, certificate):
    """No maxconn in the file: HAProxy sizes it from the limit it is given, and serves."""
    cert, _, both = certificate
    limit = min(20000, resource.getrlimit(resource.RLIMIT_NOFILE)[1])
    small = proxies.start_haproxy(str(tmp_path), gateways.gateways, both,
                                  preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
    try:
        info = proxies.haproxy_info(small)
        assert int(info["Ulimit-n"]) == limit, info
        assert 0 < int(info["Maxconn"]) <= limit // 2, info
        url = f"wss://127.0.0.1:{small.ports['tls']}/rpc"
        load.wait_until(lambda: any(v[0] == "UP" for v in proxies.haproxy_servers(small).values()),
                        "a gateway UP", lambda: proxies.haproxy_servers(small))

        async def call():
            async with websockets.connect(url, ssl=proxies.client_tls(cert)) as ws:
                await ws.send(json.dumps({"protocol": "jsonrpc", "id": 1,
                                          "body": {"method": "echo.say", "params": ["through"]}}))
                return json.loads(await asyncio.wait_for(ws.recv(), 30))
        assert asyncio.run(call())["body"] == {"result": "through"}
    finally:
        small.stop()
