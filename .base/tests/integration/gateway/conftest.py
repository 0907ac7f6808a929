"""Fixtures of the gateway tests: the development API server and a gateway."""

import pytest

import gateway


@pytest.fixture(scope="module")
def devserver():
    p = gateway.start_devserver()
    yield p
    p.stop()


@pytest.fixture
def gw(tmp_path, devserver):
    """A gateway with default settings in front of the development API server, serving a
    socket it was handed."""
    p = gateway.start_gateway(str(tmp_path), gateway.gateway_config(gateway.free_port(), devserver.port),
                              hand=True)
    yield p
    p.stop()
