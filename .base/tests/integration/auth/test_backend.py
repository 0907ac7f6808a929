"""The backend mode: one exec call at the upgrade decides, through the development API server."""

import json

import pytest

import authgw
import gateway


def backend_auth(**extra):
    # Long enough for a first backend connection on a loaded machine with sanitizers.
    return {"Mode": "backend", "Method": "auth.connect", "TimeoutMs": 20000, **extra}


async def user_of(url, headers):
    """The x-tavrin-user-id the backend sees on a call of an allowed client (None: absent)."""
    ws = await authgw.connect(url, headers)
    answer = await authgw.call(ws, "meta.x")
    await ws.close()
    return authgw.metadata(answer).get("x-tavrin-user-id")


# (token, close code and reason, http status, reason label); None: allowed.
CASES = [
    ("user:bob", None, None, None),
    ("anonymous", None, None, None),
    ("", (4401, "unauthorized"), 401, "backend_unauthenticated"),
    ("nonsense", (4401, "unauthorized"), 401, "backend_unauthenticated"),
    ("forbidden", (4403, "forbidden"), 403, "backend_forbidden"),
    ("fail", (1013, "try again later"), 503, "backend_unavailable"),
]


@pytest.fixture(scope="module")
def backend_gateways(tmp_path_factory, devserver):
    close = authgw.start(tmp_path_factory.mktemp("close"), devserver, backend_auth(), admin=True)
    http = authgw.start(tmp_path_factory.mktemp("http"), devserver, backend_auth(RejectWith="http"))
    yield close, http
    close.stop()
    http.stop()


@pytest.mark.parametrize("token, closed, status, reason", CASES)
def test_the_backend_decides(backend_gateways, token, closed, status, reason):
    close, http = backend_gateways
    headers = {"Authorization": "Bearer " + token} if token else {}
    before = authgw.refused_counts(close)
    if closed is None:
        user = authgw.run(user_of(close.url, headers))
        assert user == (["bob"] if token == "user:bob" else None)
    else:
        assert authgw.run(authgw.closed_with(close.url, headers)) == closed
        assert authgw.refused_counts(close)[reason] == before[reason] + 1
    got, _, body = authgw.status_of(http, authgw.bearer(token) if token else "")
    assert got == (status or 101)
    if status:
        assert body == f"Websocket Error: {closed[1]}\n"


def test_a_backend_past_the_deadline_means_try_again_later(tmp_path, devserver):
    p = authgw.start(tmp_path, devserver, backend_auth(TimeoutMs=300), admin=True)
    try:
        headers = {"Authorization": "Bearer slow:30000"}
        assert authgw.run(authgw.closed_with(p.url, headers)) == (1013, "try again later")
        assert authgw.refused_counts(p)["backend_unavailable"] == 1
        # The backend saw the call cancelled at the deadline.
        devserver.wait_line("exec auth.connect peer=")
    finally:
        p.stop()


def test_the_call_carries_the_client_and_the_forwarded_headers(tmp_path, devserver):
    # Any result text is the user id: the devserver's catch-all target answers with the call it
    # got, and "meta" with its metadata, which the user id then shows on every later call.
    for method in ["inspect.connect", "meta.connect"]:
        (tmp_path / method).mkdir()
        p = authgw.start(tmp_path / method, devserver, backend_auth(Method=method),
                         grpc={"ForwardHeaders": ["x-app"]})
        try:
            headers = {"Authorization": "Bearer t0k", "X-App": "a1"}
            seen = json.loads(authgw.run(user_of(p.url, headers))[0])
            if method == "inspect.connect":
                assert seen["target"] == "inspect" and seen["method"] == "connect"
                client_id, address, token = seen["params"]
                assert len(client_id) == 36 and address == "127.0.0.1" and token == "t0k"
                # The connect call's client id is the one the connection then has.
                assert p.wait_line("Client have been connected")
            else:
                assert seen["x-app"] == ["a1"]
                assert seen["x-forwarded-for"] == ["127.0.0.1"]
                assert len(seen["x-tavrin-client-id"][0]) == 36
                assert "x-tavrin-user-id" not in seen
        finally:
            p.stop()


def test_a_backend_that_is_down_means_try_again_later(tmp_path):
    down = gateway.free_port()
    cfg = gateway.gateway_config(gateway.free_port(), down)
    cfg["auth"] = backend_auth()
    p = gateway.start_gateway(str(tmp_path), cfg)
    try:
        assert authgw.run(authgw.closed_with(p.url, {"Authorization": "Bearer user:x"})) == (1013, "try again later")
        assert "Client have been connected" not in p.stderr()
    finally:
        p.stop()
