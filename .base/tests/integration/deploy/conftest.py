"""Fixtures of the deployment tests: the development API server and a certificate."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "gateway"))

import cluster  # noqa: E402
import gateway  # noqa: E402
import proxies  # noqa: E402


@pytest.fixture(scope="module")
def devserver():
    """The development API server, logging every call it runs."""
    port = gateway.free_port()
    p = gateway.Process([gateway.DEVSERVER, "--listen", f"127.0.0.1:{port}", "--threads", "2", "--log-calls"])
    gateway.wait_for_port(port, p.proc)
    p.port = port
    yield p
    p.stop()


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """(certificate, key, both in one file) for 127.0.0.1, made with openssl."""
    if proxies.find_program("openssl") is None:
        pytest.skip("openssl is not installed (scripts/setup installs it on Debian)")
    return proxies.make_certificate(str(tmp_path_factory.mktemp("tls")))


@pytest.fixture(scope="module")
def gateways(tmp_path_factory, devserver):
    """Three gateways that ping every 0.9 s, so the proxies' idle timeouts can be scaled down,
    drain on SIGTERM, and pass the proxies' headers on to the API server."""
    c = cluster.Cluster(str(tmp_path_factory.mktemp("gateways")), devserver.port, PingTimeout=1,
                        DrainTimeout=cluster.DRAIN_TIMEOUT).start()
    yield c
    c.stop()
