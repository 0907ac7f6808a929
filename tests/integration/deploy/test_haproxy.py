"""Three gateways behind HAProxy configured from deploy/haproxy/tavrin.cfg."""

import pytest

import cases
import load
import proxies


@pytest.fixture(scope="module")
def haproxy(tmp_path_factory, gateways, certificate):
    cert, _, both = certificate
    readiness = gateways.gateways[0].has_admin()
    p = proxies.start_haproxy(str(tmp_path_factory.mktemp("haproxy")), gateways.gateways, both,
                              readiness=readiness)
    p.tls = proxies.client_tls(cert)
    p.url = f"wss://127.0.0.1:{p.ports['tls']}/rpc"
    yield p
    p.stop()


def test_calls_spread_over_every_gateway(haproxy, gateways):
    load.wait_until(lambda: all(s[0] == "UP" for s in proxies.haproxy_servers(haproxy).values()),
                     "every gateway UP", lambda: proxies.haproxy_servers(haproxy))
    cases.spread_over_every_gateway(gateways, [(haproxy.url, haproxy.tls)], clients=24)


def test_only_rpc_is_reachable(haproxy, gateways):
    cases.only_rpc_is_reachable(gateways, haproxy.ports["tls"], haproxy.tls)


def test_plain_http_redirects_to_https(haproxy):
    cases.redirects_to_https(haproxy.ports["http"])


def test_killed_gateway_clients_reconnect_and_the_others_see_nothing(haproxy, gateways):
    cases.kill_one_gateway(gateways, haproxy.url, haproxy.tls)
