"""The per-connection call rate, the per-address limit and the trusted proxies."""

import asyncio
import json

import pytest

import authgw
import ops


def test_rate_limit_and_its_recovery(tmp_path, devserver):
    p = authgw.start(tmp_path, devserver, admin=True, CallsPerSecond=1, CallBurst=3)
    try:
        async def go():
            ws = await authgw.connect(p.url)
            for i in range(6):
                await ws.send(ops.body("echo.x", str(i), id=i))
            answers = [json.loads(await ws.recv()) for _ in range(6)]
            refused = [a for a in answers if "error" in a]
            assert [a["body"]["result"] for a in answers[:3]] == ["0", "1", "2"]
            assert refused, answers
            for a in refused:
                assert a["error"]["code"] == -32029 and a["error"]["message"] == "too many requests"
                assert 0 < a["error"]["data"]["retryAfterMs"] <= 1000
                assert a["id"] in range(3, 6) and a["body"] is None
            # The connection stays open; once the wait it was told has passed a call runs again.
            await asyncio.sleep(refused[-1]["error"]["data"]["retryAfterMs"] / 1000)
            again = await authgw.call(ws, "echo.x", "again", id=9)
            await ws.close()
            return len(refused), again

        count, again = authgw.run(go())
        assert again["body"] == {"result": "again"} and again["id"] == 9
        assert authgw.metric(p, "tavrin_websocket_rate_limited_total") == count
    finally:
        p.stop()


def upgrade(p, forwarded=None):
    extra = f"X-Forwarded-For: {forwarded}\r\n" if forwarded else ""
    s, (status, headers, _) = ops.raw_upgrade(p.port, extra)
    return s, status, headers


# (settings, X-Forwarded-For of the first client, of the second, whether the second opens)
ADDRESS_CASES = [
    ({}, None, None, False),
    ({}, "203.0.113.5", "203.0.113.6", False),  # forged by an untrusted peer: changes nothing
    ({"TrustedProxies": ["10.0.0.0/8"]}, "203.0.113.5", "203.0.113.6", False),
    ({"TrustedProxies": ["127.0.0.0/8"]}, "203.0.113.5", "203.0.113.6", True),
    ({"TrustedProxies": ["127.0.0.0/8"]}, "203.0.113.5", "203.0.113.5", False),
    ({"TrustedProxies": ["127.0.0.0/8", "10.0.0.0/8"]}, "203.0.113.5, 10.1.1.1", "203.0.113.5", False),
    ({"TrustedProxies": ["127.0.0.1"]}, "203.0.113.5", "198.51.100.1, 203.0.113.5", False),
    ({"TrustedProxies": ["127.0.0.1"]}, "203.0.113.5", "203.0.113.5, 198.51.100.1", True),
    ({"TrustedProxies": ["127.0.0.0/8"]}, None, None, False),
    ({"TrustedProxies": ["127.0.0.0/8"]}, "not-an-address", "203.0.113.5", True),
]


@pytest.mark.parametrize("settings, first, second, opens", ADDRESS_CASES)
def test_connections_per_address(tmp_path, devserver, settings, first, second, opens):
    p = authgw.start(tmp_path, devserver, MaxConnectionsPerAddress=1, **settings)
    try:
        one, status, _ = upgrade(p, first)
        assert status == 101
        two, status, headers = upgrade(p, second)
        if opens:
            assert status == 101
        else:
            assert status == 429 and headers["retry-after"] == "1"
        two.close()
        # Once the first client is gone its address may connect again.
        one.close()
        p.wait_line("Client have been disconnected", count=2 if opens else 1)
        three, status, _ = upgrade(p, first)
        three.close()
        assert status == 101
    finally:
        p.stop()


@pytest.mark.parametrize("trusted, seen", [
    ([], ["203.0.113.5, 127.0.0.1"]),
    (["127.0.0.0/8"], ["203.0.113.5"]),
])
def test_forwarded_for_names_the_client(tmp_path, devserver, trusted, seen):
    p = authgw.start(tmp_path, devserver, grpc={"ForwardHeaders": ["x-forwarded-for"]},
                     TrustedProxies=trusted)
    try:
        async def go():
            ws = await authgw.connect(p.url, {"X-Forwarded-For": "203.0.113.5"})
            answer = await authgw.call(ws, "meta.x")
            await ws.close()
            return authgw.metadata(answer)["x-forwarded-for"]

        assert authgw.run(go()) == seen
    finally:
        p.stop()


def test_bad_ranges_are_refused(tmp_path, devserver):
    cfg = authgw.gateway.gateway_config(authgw.gateway.free_port(), devserver.port,
                                        TrustedProxies=["10.0.0.0/33"])
    code, err = authgw.check(str(tmp_path), cfg)
    assert code == 1 and "websocket.TrustedProxies" in err
