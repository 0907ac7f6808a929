"""Three gateways behind nginx configured from deploy/nginx/tavrin.conf."""

import asyncio
import json
import os

import pytest
import websockets

import cases
import proxies

READ_TIMEOUT = 2  # nginx's proxy_read_timeout here: above the gateways' ping period (conftest)


@pytest.fixture(scope="module")
def nginx(tmp_path_factory, gateways, certificate):
    cert, key, _ = certificate
    p = proxies.start_nginx(str(tmp_path_factory.mktemp("nginx")), gateways.ports, cert, key, READ_TIMEOUT)
    p.tls = proxies.client_tls(cert)
    yield p
    p.stop()


def urls(nginx):
    return {"ws": (f"ws://127.0.0.1:{nginx.ports['plain']}/rpc", None),
            "wss": (f"wss://127.0.0.1:{nginx.ports['tls']}/rpc", nginx.tls)}


def test_calls_over_ws_and_wss_spread_over_every_gateway(nginx, gateways):
    cases.spread_over_every_gateway(gateways, urls(nginx).values())


async def idle_then_call(url, tls, idle):
    async with websockets.connect(url, ssl=tls, ping_interval=None) as ws:
        await asyncio.sleep(idle)
        await ws.send(json.dumps({"protocol": "jsonrpc", "id": 1, "body": {"method": "echo.x", "params": ["idle"]}}))
        return json.loads(await asyncio.wait_for(ws.recv(), 10))


def test_idle_client_outlives_the_read_timeout(nginx):
    url, tls = urls(nginx)["wss"]
    answer = asyncio.run(idle_then_call(url, tls, 2 * READ_TIMEOUT + 0.5))
    assert answer["body"] == {"result": "idle"}


@pytest.mark.parametrize("listener", ["plain", "tls"])
def test_only_rpc_is_reachable(nginx, gateways, listener):
    cases.only_rpc_is_reachable(gateways, nginx.ports[listener], nginx.tls if listener == "tls" else None)


def test_plain_http_redirects_to_https(nginx):
    cases.redirects_to_https(nginx.ports["http"])


@pytest.mark.parametrize("scheme", ["ws", "wss"])
def test_forwarded_for_is_the_clients_address(nginx, scheme):
    cases.forwarded_for_is_the_clients_address(*urls(nginx)[scheme])


@pytest.mark.parametrize("scheme", ["ws", "wss"])
def test_query_strings_stay_out_of_the_log(nginx, scheme):
    def log():
        with open(os.path.join(nginx.prefix, "tavrin.access.log")) as f:
            return f.read()
    cases.query_string_stays_out_of_the_log(*urls(nginx)[scheme], log)


def test_killed_gateway_clients_reconnect_and_the_others_see_nothing(nginx, gateways):
    cases.kill_one_gateway(gateways, *urls(nginx)["wss"])


def test_rolling_restart_loses_no_call(nginx, gateways, devserver):
    cases.rolling_restart(gateways, devserver, *urls(nginx)["wss"], ready=lambda g: g.ready())
