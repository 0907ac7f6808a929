"""Fixtures of the operations tests: the development API server."""

import os
import sys

import pytest

# The gateway helpers live beside the gateway's own tests.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "gateway"))

import gateway  # noqa: E402


@pytest.fixture(scope="module")
def devserver():
    p = gateway.start_devserver()
    yield p
    p.stop()
