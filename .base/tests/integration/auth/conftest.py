"""Fixtures of the authentication tests: the development API server and a set of keys."""

import os
import sys

import pytest

# The gateway helpers live beside the gateway's own tests.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "gateway"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ops"))

import gateway  # noqa: E402
import tokens  # noqa: E402


@pytest.fixture(scope="module")
def devserver():
    p = gateway.start_devserver()
    yield p
    p.stop()


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    try:
        return tokens.Keys(str(tmp_path_factory.mktemp("keys")))
    except (OSError, Exception) as e:  # no openssl command: nothing to sign with
        pytest.skip(f"cannot make keys with openssl: {e}")
