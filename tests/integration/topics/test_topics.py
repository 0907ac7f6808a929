"""Topics on one gateway: subscribe, publish, unsubscribe, recovery by offset, grants, the
authorizer, limits, and memberships that end with their connection."""

import asyncio
import json
import os
import subprocess
import time
import urllib.parse

import pytest
import websockets

import gateway
import push
from push import Api, client_id, off_loop


def start(tmp_path, devserver, push_section=None, **topics):
    section = {"Enabled": True, **topics}
    return push.start(tmp_path, devserver, push=push_section, sections={"topics": section})


def path(topic):
    return urllib.parse.quote(topic, safe="")


def publish(api, topic, body):
    status, _, text = api.request("POST", f"/topics/{path(topic)}/messages", body)
    return status, json.loads(text) if text else None


def count(api, topic, ids=False):
    status, _, text = api.request("GET", f"/topics/{path(topic)}" + ("?connections=1" if ids else ""))
    return status, json.loads(text)


class Topics:
    """A WebSocket client's side of the protocol: answers by id, deliveries in arrival order."""

    def __init__(self, ws):
        self.ws = ws
        self.next = 0

    async def ask(self, body):
        """Sends one request and returns (deliveries that came before the answer, answer)."""
        self.next += 1
        rid = self.next
        await self.ws.send(json.dumps({"protocol": "topics", "id": rid, "body": body}))
        before = []
        while True:
            msg = json.loads(await self.ws.recv())
            if msg.get("id") == rid and "topic" not in msg:
                return before, msg
            before.append(msg)

    async def deliveries(self, n):
        return [json.loads(await self.ws.recv()) for _ in range(n)]


async def nothing_more(ws, wait=0.3):
    try:
        return await asyncio.wait_for(ws.recv(), wait)
    except asyncio.TimeoutError:
        return None


def test_topics_off_leave_the_protocol_unknown(tmp_path, devserver):
    p = push.start(tmp_path, devserver)
    api = Api(p)
    try:
        async def go():
            async with websockets.connect(p.url) as ws:
                return await Topics(ws).ask({"subscribe": "room.42"})

        _, answer = push.run(go())
        assert answer["error"]["code"] == -32601
        status, _, _ = api.request("POST", "/topics/room.42/messages", "1")
        assert status == 404
        assert "tavrin_topics_" not in api.request("GET", "/metrics")[2]
    finally:
        api.close()
        p.stop()


def test_publications_reach_every_subscriber_in_order_and_unsubscribe_ends_them(tmp_path,
                                                                                 devserver):
    p = start(tmp_path, devserver)
    api = Api(p)
    try:
        async def go():
            async with websockets.connect(p.url) as a, websockets.connect(p.url) as b, \
                    websockets.connect(p.url) as outsider:
                ids = [await client_id(ws) for ws in (a, b)]
                await client_id(outsider)
                for cid in ids:
                    assert (await off_loop(api.request, "PUT", f"/connections/{cid}/topics/room.42"))[0] == 204
                first = await off_loop(publish, api, "room.42", ' {"text" : "<hi>"} ')
                got = [await Topics(ws).deliveries(1) for ws in (a, b)]
                counted = await off_loop(count, api, "room.42", True)
                _, left = await Topics(b).ask({"unsubscribe": "room.42"})
                second = await off_loop(publish, api, "room.42", "2")
                after = await Topics(a).deliveries(1)
                return ids, first, got, counted, left, second, after, \
                    await nothing_more(b), await nothing_more(outsider)

        ids, first, got, counted, left, second, after, b_more, outsider_more = push.run(go())
        assert first == (200, {"offset": 1, "connections": 2})
        for msgs in got:
            assert msgs == [{"protocol": "topics", "topic": "room.42", "offset": 1,
                             "body": {"text": "<hi>"}}]
        assert counted[0] == 200 and counted[1]["connections"] == 2
        assert sorted(counted[1]["ids"]) == sorted(ids)
        assert left["body"] == {"topic": "room.42"}
        assert second == (200, {"offset": 2, "connections": 1})
        assert after[0]["offset"] == 2 and after[0]["body"] == 2
        assert b_more is None and outsider_more is None
    finally:
        api.close()
        p.stop()


def test_the_wire_form_escapes_and_is_shared_verbatim(tmp_path, devserver):
    p = start(tmp_path, devserver)
    api = Api(p)
    try:
        async def go():
            async with websockets.connect(p.url) as ws:
                cid = await client_id(ws)
                await off_loop(api.request, "PUT", f"/connections/{cid}/topics/a%2Fb%3Cc")
                await off_loop(publish, api, "a/b<c", '[1, "&"]')
                return await ws.recv()

        raw = push.run(go())
        assert raw == '{"protocol":"topics","topic":"a/b\\u003cc","offset":1,"body":[1,"\\u0026"]}'
    finally:
        api.close()
        p.stop()


def test_recovery_delivers_what_was_missed_before_the_answer(tmp_path, devserver):
    p = start(tmp_path, devserver, HistorySize=100, AuthorizeMethod="echo.allow")
    api = Api(p)
    try:
        for n in range(1, 6):
            assert publish(api, "room.1", {"n": n})[0] == 200

        async def go():
            async with websockets.connect(p.url) as ws:
                t = Topics(ws)
                recovered = await t.ask({"subscribe": "room.1", "since": 2})
                await off_loop(publish, api, "room.1", {"n": 6})
                live = await t.deliveries(1)
                again = await t.ask({"subscribe": "room.1", "since": 6})
                fresh = await t.ask({"subscribe": "room.2"})
                ahead = await t.ask({"subscribe": "room.3", "since": 10})
                return recovered, live, again, fresh, ahead

        (before, answer), live, again, fresh, ahead = push.run(go())
        assert [m["offset"] for m in before] == [3, 4, 5]
        assert [m["body"]["n"] for m in before] == [3, 4, 5]
        assert answer["body"] == {"topic": "room.1", "offset": 5, "recovered": True}
        assert live[0]["offset"] == 6
        assert again == ([], {"protocol": "topics", "id": 2,
                              "body": {"topic": "room.1", "offset": 6, "recovered": True}})
        assert fresh[1]["body"] == {"topic": "room.2", "offset": 0, "recovered": True}
        # An offset the history never had (a restart lost it): the client reloads.
        assert ahead[1]["body"] == {"topic": "room.3", "offset": 0, "recovered": False}
    finally:
        api.close()
        p.stop()


@pytest.mark.parametrize("size", [0, 3])
def test_recovery_beyond_the_history_says_recovered_false(tmp_path, devserver, size):
    p = start(tmp_path, devserver, HistorySize=size, AuthorizeMethod="echo.allow")
    api = Api(p)
    try:
        for n in range(1, 11):
            publish(api, "t", n)

        async def go():
            async with websockets.connect(p.url) as ws:
                t = Topics(ws)
                lost = await t.ask({"subscribe": "t", "since": 2})
                await t.ask({"unsubscribe": "t"})
                kept = await t.ask({"subscribe": "t", "since": 10 - size})
                return lost, kept

        (before, answer), (kept_before, kept) = push.run(go())
        page = api.request("GET", "/metrics")[2]
        assert 'tavrin_topics_recoveries_total{recovered="false"} 1' in page
        assert 'tavrin_topics_recoveries_total{recovered="true"} 1' in page
        assert "tavrin_topics_publications_total 10" in page
        assert before == []
        assert answer["body"] == {"topic": "t", "offset": 10, "recovered": False}
        assert [m["offset"] for m in kept_before] == list(range(11 - size, 11))
        assert kept["body"] == {"topic": "t", "offset": 10, "recovered": True}
    finally:
        api.close()
        p.stop()


def test_a_thousand_publications_arrive_in_order_without_a_gap(tmp_path, devserver):
    p = start(tmp_path, devserver, push_section={"QueueLimit": 2000})
    api = Api(p)
    try:
        async def go():
            async with websockets.connect(p.url) as ws:
                cid = await client_id(ws)
                await off_loop(api.request, "PUT", f"/connections/{cid}/topics/feed")

                def many():
                    return [publish(api, "feed", n)[1]["offset"] for n in range(1000)]

                offsets = await off_loop(many)
                return offsets, await Topics(ws).deliveries(1000)

        offsets, got = push.run(go())
        assert offsets == list(range(1, 1001))
        assert [m["offset"] for m in got] == list(range(1, 1001))
        assert [m["body"] for m in got] == list(range(1000))
    finally:
        api.close()
        p.stop()


def test_a_client_killed_and_back_recovers_every_publication_once(tmp_path, devserver):
    p = start(tmp_path, devserver, HistorySize=1000, AuthorizeMethod="echo.allow",
              push_section={"QueueLimit": 1000})
    api = Api(p)
    publisher = Api(p)
    try:
        async def go():
            seen = []
            ws = await websockets.connect(p.url)
            t = Topics(ws)
            await t.ask({"subscribe": "live"})

            def many(start, n):
                for k in range(start, start + n):
                    publisher.request("POST", "/topics/live/messages", str(k))

            task = asyncio.ensure_future(off_loop(many, 0, 500))
            while len(seen) < 50:
                seen.append(json.loads(await ws.recv())["offset"])
            # The connection drops without a close.
            ws.transport.abort()
            await asyncio.sleep(0)
            async with websockets.connect(p.url) as again:
                before, answer = await Topics(again).ask({"subscribe": "live", "since": seen[-1]})
                seen += [m["offset"] for m in before]
                await task
                last = 500
                while seen[-1] < last:
                    seen.append(json.loads(await again.recv())["offset"])
                return seen, answer

        seen, answer = push.run(go())
        assert answer["body"]["recovered"] is True
        assert seen == list(range(1, 501))
    finally:
        api.close()
        publisher.close()
        p.stop()


def test_the_authorizer_allows_refuses_and_fails(tmp_path, devserver):
    cases = [
        ("echo.allow", None),
        ("error.PermissionDenied", -32003),
        ("error.Unavailable", -32000),
        # Slower than auth.TimeoutMs: an error, not a hang.
        ("delay.5000", -32000),
    ]
    for i, (method, code) in enumerate(cases):
        workdir = tmp_path / str(i)
        workdir.mkdir()
        p = push.start(workdir, devserver,
                       sections={"topics": {"Enabled": True, "AuthorizeMethod": method},
                                 "auth": {"TimeoutMs": 300}})
        try:
            async def go():
                async with websockets.connect(p.url) as ws:
                    return await Topics(ws).ask({"subscribe": "room.9"})

            _, answer = push.run(go())
            if code is None:
                assert answer["body"] == {"topic": "room.9", "offset": 0, "recovered": True}
            else:
                assert answer["error"]["code"] == code, (method, answer)
                assert "room.9" in answer["error"]["message"] or code == -32000
        finally:
            p.stop()


def test_without_an_authorizer_only_granted_topics_can_be_subscribed(tmp_path, devserver):
    p = start(tmp_path, devserver)
    api = Api(p)
    try:
        async def go():
            async with websockets.connect(p.url) as ws:
                cid = await client_id(ws)
                t = Topics(ws)
                refused = await t.ask({"subscribe": "room.5"})
                assert (await off_loop(api.request, "PUT", f"/connections/{cid}/topics/room.5"))[0] == 204
                await t.ask({"unsubscribe": "room.5"})
                allowed = await t.ask({"subscribe": "room.5"})
                assert (await off_loop(api.request, "DELETE", f"/connections/{cid}/topics/room.5"))[0] == 204
                gone = await off_loop(publish, api, "room.5", "1")
                again = await t.ask({"subscribe": "room.5"})
                return refused, allowed, gone, again

        refused, allowed, gone, again = push.run(go())
        assert refused[1]["error"]["code"] == -32003
        assert allowed[1]["body"]["topic"] == "room.5"
        assert gone == (200, {"offset": 1, "connections": 0})
        assert again[1]["error"]["code"] == -32003
    finally:
        api.close()
        p.stop()


def test_bad_names_and_too_many_topics_are_refused(tmp_path, devserver):
    p = start(tmp_path, devserver, MaxPerConnection=2, AuthorizeMethod="echo.allow")
    api = Api(p)
    try:
        async def go():
            async with websockets.connect(p.url) as ws:
                cid = await client_id(ws)
                t = Topics(ws)
                bad = [await t.ask(body) for body in (
                    {"subscribe": ""}, {"subscribe": "a b"}, {"subscribe": "x" * 201},
                    {"subscribe": "é"}, {"subscribe": 5}, {"subscribe": "a", "since": -1},
                    {"subscribe": "a", "unsubscribe": "b"}, {}, "subscribe")]
                ok = [await t.ask({"subscribe": name}) for name in ("x" * 200, "!~")]
                over = await t.ask({"subscribe": "third"})
                put_over = await off_loop(api.request, "PUT", f"/connections/{cid}/topics/third")
                return bad, ok, over, put_over

        bad, ok, over, put_over = push.run(go())
        for _, answer in bad:
            assert answer["error"]["code"] == -32602, answer
        assert all("body" in a and a["body"] for _, a in ok)
        assert over[1]["error"]["code"] == -32029
        assert "2 topics" in over[1]["error"]["message"]
        assert put_over[0] == 429
        for method, target, status in [
                ("POST", "/topics/a%20b/messages", 400),
                ("POST", "/topics/a%zz/messages", 400),
                ("GET", "/topics/a/messages", 405),
                ("POST", "/topics/a", 405),
                ("PUT", "/connections/nobody/topics/a", 404),
                ("DELETE", "/connections/nobody/topics/a", 404),
                ("PUT", "/connections/x/topics/a%09b", 400),
                ("GET", "/connections/x/topics/a", 405),
                ("GET", "/topics/a/b/c", 404)]:
            assert api.request(method, target, "1" if method == "POST" else None)[0] == status, target
        assert api.request("POST", "/topics/a/messages", "1", key="wrong-key-0123456789")[0] == 401
        assert api.request("POST", "/topics/a/messages", "{")[0] == 400
        # The push routes beside them are untouched.
        assert api.request("GET", "/connections/nobody")[0] == 404
    finally:
        api.close()
        p.stop()


def test_a_dropped_client_leaves_its_topics_at_once(tmp_path, devserver):
    p = start(tmp_path, devserver)
    api = Api(p)
    try:
        async def go():
            ws = await websockets.connect(p.url)
            cid = await client_id(ws)
            for topic in ("a", "b"):
                await off_loop(api.request, "PUT", f"/connections/{cid}/topics/{topic}")
            held = [await off_loop(count, api, t) for t in ("a", "b")]
            ws.transport.abort()
            # Until the gateway notices the end of the stream (bounded by the run's deadline).
            after = [await off_loop(count, api, t) for t in ("a", "b")]
            while any(a[1]["connections"] for a in after):
                await asyncio.sleep(0.05)
                after = [await off_loop(count, api, t) for t in ("a", "b")]
            gone = await off_loop(api.request, "GET", "/connections/" + cid)
            return held, after, gone

        held, after, gone = push.run(go())
        assert [h[1]["connections"] for h in held] == [1, 1]
        assert [a[1]["connections"] for a in after] == [0, 0]
        assert gone[0] == 404
    finally:
        api.close()
        p.stop()


def test_delete_connection_removes_its_memberships(tmp_path, devserver):
    p = start(tmp_path, devserver)
    api = Api(p)
    try:
        async def go():
            async with websockets.connect(p.url) as ws:
                cid = await client_id(ws)
                await off_loop(api.request, "PUT", f"/connections/{cid}/topics/a")
                assert (await off_loop(api.request, "DELETE", "/connections/" + cid))[0] == 204
                try:
                    await asyncio.wait_for(ws.wait_closed(), gateway.DEADLINE)
                except asyncio.TimeoutError:
                    pass
                n = (await off_loop(count, api, "a"))[1]["connections"]
                while n != 0:
                    await asyncio.sleep(0.05)
                    n = (await off_loop(count, api, "a"))[1]["connections"]
                return n

        assert push.run(go()) == 0
    finally:
        api.close()
        p.stop()


def test_topics_need_the_push_api(tmp_path, devserver):
    cfg = gateway.gateway_config(gateway.free_port(), devserver.port)
    cfg["topics"] = {"Enabled": True}
    with open(tmp_path / "config.json", "w") as f:
        json.dump(cfg, f)
    p = gateway.start_gateway(str(tmp_path), cfg, wait=False)
    try:
        assert p.wait() == 1
        assert "Config error" in p.stderr()
    finally:
        p.stop()
    check = subprocess.run([os.path.join(gateway.BUILD, "tavrin-check")], cwd=tmp_path,
                           env=gateway.clean_env(), capture_output=True, text=True, timeout=60)
    assert check.returncode == 1
    assert "topics.Enabled: topics need the push API (push.ApiKeyFile)" in check.stderr


def test_topics_granted_at_the_upgrade_are_subscribed_at_once(tmp_path, devserver):
    """A token's "topics" claim (jwt) and the backend's answer (backend mode) subscribe the
    connection at the upgrade and let it subscribe again with since; other topics are refused."""
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "auth"))
    import tokens

    secret = tmp_path / "k.secret"
    secret.write_bytes(tokens.SECRET + b"\n")
    token = tokens.hs256(tokens.SECRET, {"sub": "alice", "exp": int(time.time()) + 3600,
                                         "topics": ["room.1", "room.2", "bad name"]})
    modes = [
        ({"Mode": "jwt", "JwtKeyFiles": [str(secret)]}, token),
        ({"Mode": "backend", "Method": "auth.connect"}, "topics:alice:room.1,room.2"),
    ]
    for i, (auth, credential) in enumerate(modes):
        workdir = tmp_path / str(i)
        workdir.mkdir()
        p = push.start(workdir, devserver, sections={"topics": {"Enabled": True, "HistorySize": 10},
                                                      "auth": auth})
        api = Api(p)
        try:
            async def go():
                headers = {"Authorization": "Bearer " + credential}
                async with websockets.connect(p.url, extra_headers=headers) as ws:
                    t = Topics(ws)
                    # The upgrade's topics are held as the connection is admitted, which may
                    # come just after the handshake's answer.
                    counted = [await off_loop(count, api, n) for n in ("room.1", "room.2")]
                    while [c[1]["connections"] for c in counted] != [1, 1]:
                        await asyncio.sleep(0.02)
                        counted = [await off_loop(count, api, n) for n in ("room.1", "room.2")]
                    await off_loop(publish, api, "room.1", "1")
                    await off_loop(publish, api, "room.2", "2")
                    live = await t.deliveries(2)
                    await t.ask({"unsubscribe": "room.1"})
                    await off_loop(publish, api, "room.1", "3")
                    again = await t.ask({"subscribe": "room.1", "since": 1})
                    other = await t.ask({"subscribe": "room.3"})
                    return counted, live, again, other

            counted, live, again, other = push.run(go())
            assert [c[1]["connections"] for c in counted] == [1, 1], auth
            assert sorted((m["topic"], m["offset"]) for m in live) == [("room.1", 1), ("room.2", 1)]
            assert [m["offset"] for m in again[0]] == [2]
            assert again[1]["body"] == {"topic": "room.1", "offset": 2, "recovered": True}
            assert other[1]["error"]["code"] == -32003
        finally:
            api.close()
            p.stop()


def test_a_plain_user_id_answer_keeps_its_meaning_with_topics_on(tmp_path, devserver):
    p = push.start(tmp_path, devserver,
                   sections={"topics": {"Enabled": True},
                             "auth": {"Mode": "backend", "Method": "auth.connect"}})
    try:
        async def go():
            users = []
            # The JSON form needs both keys: anything else is the user id as it stands.
            for answer in ("alice", '{"userId":"x"}'):
                headers = {"Authorization": "Bearer user:" + answer}
                async with websockets.connect(p.url, extra_headers=headers) as ws:
                    await ws.send(push.call_body("meta.x", id=1))
                    meta = json.loads(json.loads(await ws.recv())["body"]["result"])
                    users.append(meta.get("x-tavrin-user-id"))
            return users

        assert push.run(go()) == [["alice"], ['{"userId":"x"}']]
    finally:
        p.stop()
