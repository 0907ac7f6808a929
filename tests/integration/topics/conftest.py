"""Fixtures of the topics tests: the development API server."""

import os
import sys

import pytest

# The gateway and push helpers live beside their own tests.
here = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(here, "..", "gateway"))
sys.path.insert(0, os.path.join(here, "..", "push"))

import gateway  # noqa: E402


@pytest.fixture(scope="module")
def devserver():
    p = gateway.start_devserver()
    yield p
    p.stop()
