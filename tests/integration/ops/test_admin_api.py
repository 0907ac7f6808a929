"""docs/admin-api.yaml against a running gateway: every documented answer is seen, and every
answer seen is documented, with its content type, its headers and a body its schema accepts."""

import asyncio
import http.client
import json
import os
import signal
import socket
import sys
import time

import jsonschema
import pytest
import websockets
import yaml

import gateway
import ops

HERE = os.path.dirname(__file__)
DOCUMENT = os.path.join(HERE, "..", "..", "..", "docs", "admin-api.yaml")
sys.path.insert(0, os.path.join(HERE, "..", "push"))

import push  # noqa: E402
from test_push import raw_client  # noqa: E402

HTTP_METHODS = {"get", "head", "post", "put", "delete", "patch", "options"}


@pytest.fixture(scope="module")
def document():
    with open(DOCUMENT) as f:
        doc = yaml.safe_load(f)
    assert doc["openapi"].startswith("3.1."), doc["openapi"]
    return doc


def resolve(doc, item):
    """An object of the document with its local $ref followed."""
    while "$ref" in item:
        node = doc
        for part in item["$ref"].removeprefix("#/").split("/"):
            node = node[part]
        item = node
    return item


def operations(doc):
    for path, item in doc["paths"].items():
        for method, op in item.items():
            if method in HTTP_METHODS:
                yield path, method, op


def test_the_document_is_openapi_3_1_with_valid_schemas(document):
    assert document["info"]["title"] and document["info"]["version"]
    resolver = jsonschema.RefResolver("", document)
    responses = [resolve(document, r) for _, _, op in operations(document) for r in op["responses"].values()]
    responses += document["components"]["responses"].values()
    for response in responses:
        for media in response.get("content", {}).values():
            jsonschema.Draft202012Validator.check_schema(media["schema"])
            # Every reference in it resolves.
            jsonschema.Draft202012Validator(media["schema"], resolver=resolver).is_valid(None)
    for path, method, op in operations(document):
        assert path.startswith("/") and op["responses"], f"{method} {path}"
        assert op["operationId"]


class Checker:
    """Checks answers against the document and remembers which documented ones were seen."""

    def __init__(self, doc):
        self.doc = doc
        self.seen = set()
        self.resolver = jsonschema.RefResolver("", doc)

    def template(self, path):
        """The documented path that `path` (without its query) is an instance of."""
        parts = path.split("?")[0].split("/")
        for candidate in self.doc["paths"]:
            c = candidate.split("/")
            if len(c) == len(parts) and all(a == b or a.startswith("{") for a, b in zip(c, parts)):
                return candidate
        return None

    def documented(self, method, path, status):
        template = self.template(path)
        item = self.doc["paths"].get(template, {})
        op = item.get(method.lower())
        if op is None:
            other = item.get("x-other-methods", "NotFound")
            return resolve(self.doc, {"$ref": f"#/components/responses/{other}"})
        assert str(status) in op["responses"], f"{method} {path}: {status} is not documented"
        self.seen.add((template, method.lower(), str(status)))
        return resolve(self.doc, op["responses"][str(status)])

    def check(self, status, headers, body, method, path):
        documented = self.documented(method, path, status)
        for name in documented.get("headers", {}):
            assert name.lower() in headers, f"{method} {path}: no {name} header"
            schema = documented["headers"][name]["schema"]
            jsonschema.Draft202012Validator(schema).validate(headers[name.lower()])
        content = documented.get("content")
        if method == "HEAD" or status == 204:
            assert body == ""
            return status
        assert content, f"{method} {path}: a body where none is documented: {body!r}"
        ctype = headers.get("content-type")
        assert ctype in content, f"{method} {path}: content type {ctype!r}, documented {list(content)}"
        instance = json.loads(body) if ctype.startswith("application/json") else body
        jsonschema.Draft202012Validator(content[ctype]["schema"], resolver=self.resolver).validate(instance)
        return status

    def missing(self):
        """Documented answers not seen, but for those only a fleet of gateways can give."""
        out = set()
        for path, method, op in operations(self.doc):
            for status, response in op["responses"].items():
                if not resolve(self.doc, response).get("x-fleet-only"):
                    out.add((path, method, status))
        return out - self.seen


class Admin:
    """Requests to the admin listener on one keep-alive connection, each checked."""

    def __init__(self, port, checker, key=push.KEY):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=gateway.DEADLINE)
        self.checker, self.key = checker, key

    def __call__(self, method, path, body=None, key=None):
        headers = {}
        key = self.key if key is None else key
        if key:
            headers["Authorization"] = "Bearer " + key
        if body is not None:
            headers["Content-Type"] = "application/json"
        self.conn.request(method, path, body=body, headers=headers)
        r = self.conn.getresponse()
        text = r.read().decode()
        headers = {k.lower(): v for k, v in r.getheaders()}
        return self.checker.check(r.status, headers, text, method, path)


def in_flight(admin_port, deadline=gateway.DEADLINE):
    """Waits until the gateway's metrics show a backend call in flight."""
    end = time.monotonic() + deadline
    url = f"http://127.0.0.1:{admin_port}/metrics"
    while "\ntavrin_backend_calls_in_flight 1\n" not in ops.http_get(url)[1]:
        assert time.monotonic() < end, "the call never reached the backend"
        time.sleep(0.02)


def without_topics(document):
    return {**document, "paths": {k: v for k, v in document["paths"].items() if "topic" not in k}}


def test_the_gateway_answers_as_documented(tmp_path, devserver, document):
    # The topic routes, which need topics on, have a test of their own.
    checker = Checker(without_topics(document))
    p = push.start(tmp_path, devserver, push={"QueueLimit": 4, "MaxMessageSize": 70000},
                   DrainTimeout=30)
    admin = Admin(p.admin_port, checker)
    stuck = None
    try:
        for path in ("/metrics", "/healthz", "/readyz"):
            assert [admin(m, path) for m in ("GET", "HEAD")] == [200, 200]
        assert [admin(m, p_) for m, p_ in [("GET", "/nothing"), ("POST", "/metrics"),
                                            ("DELETE", "/healthz"), ("GET", "/rpc")]] == [404] * 4

        async def pushes():
            async with websockets.connect(p.url) as ws, websockets.connect(p.url) as other:
                me, them = await push.client_id(ws), await push.client_id(other)
                msg = f"/connections/{me}/messages"
                seen = [
                    admin("POST", msg, '{"a": [1, 2]}'),
                    admin("POST", msg, "1", key=""),
                    admin("POST", msg, "1", key="not-the-key-at-all"),
                    admin("POST", msg, "{nope"),
                    admin("POST", msg, json.dumps("x" * 70001)),
                    admin("POST", "/connections/nobody/messages", "1"),
                    admin("PUT", msg, "1"),
                    admin("POST", "/users/someone/messages", "1"),
                    admin("POST", "/users/someone/messages", "["),
                    admin("POST", "/users/someone/messages", "1", key=""),
                    admin("POST", "/users/someone/messages", json.dumps("x" * 70001)),
                    admin("GET", "/users/someone/messages"),
                    admin("POST", "/broadcast", '"all"'),
                    admin("POST", "/broadcast", "]"),
                    admin("POST", "/broadcast", "1", key=""),
                    admin("POST", "/broadcast", json.dumps("x" * 70001)),
                    admin("DELETE", "/broadcast"),
                    admin("GET", f"/connections/{me}"),
                    admin("GET", "/connections/nobody"),
                    admin("GET", f"/connections/{me}", key=""),
                    admin("GET", "/connections/%zz"),
                    admin("POST", f"/connections/{me}"),
                    admin("DELETE", f"/connections/{them}?code=3999"),
                    admin("DELETE", "/connections/nobody"),
                    admin("DELETE", f"/connections/{them}", key=""),
                    admin("DELETE", f"/connections/{them}?code=4001&reason=bye"),
                ]
                got = json.loads(await ws.recv())
                assert got["protocol"] == "push" and got["body"] == {"a": [1, 2]}
                return seen

        seen = push.run(pushes())
        assert seen == [200, 401, 401, 400, 413, 404, 405, 200, 400, 401, 413, 405, 200, 400,
                        401, 413, 405, 200, 404, 401, 400, 405, 400, 404, 401, 204], seen

        # A client that stops reading fills its queue: 429, bounded by the kernel's buffers.
        stuck, stuck_id = raw_client(p.port, rcvbuf=4096)
        big = json.dumps("x" * 60000)
        codes = [admin("POST", f"/connections/{stuck_id}/messages", big)]
        while codes[-1] == 200 and len(codes) < 3000:
            codes.append(admin("POST", f"/connections/{stuck_id}/messages", big))
        assert codes[-1] == 429, codes[-5:]

        # A call in flight holds the drain open while the routes are asked again.
        async def drain():
            ws = await websockets.connect(p.url)
            try:
                await ws.send(ops.body("delay.60000", "held"))
                await asyncio.to_thread(in_flight, p.admin_port)
                p.proc.send_signal(signal.SIGTERM)
                await asyncio.to_thread(p.wait_line, "Draining: ")
                return [admin("GET", "/readyz"), admin("HEAD", "/readyz"),
                        admin("POST", "/broadcast", "1"), admin("POST", "/users/u/messages", "1"),
                        admin("POST", f"/connections/{stuck_id}/messages", "1")]
            finally:
                ws.transport.abort()  # no close handshake: the call would hold it for a minute

        assert ops.run(drain()) == [503] * 5
    finally:
        if stuck:
            stuck.close()
        p.proc.kill()
        p.wait()

    assert checker.missing() == set(), "documented but never seen"


def test_without_push_the_push_paths_are_not_there(tmp_path, devserver, document):
    checker = Checker({**document, "paths": {k: v for k, v in document["paths"].items()
                                             if k in ("/metrics", "/healthz", "/readyz")}})
    port = gateway.free_port()
    p = ops.start(tmp_path, devserver, admin_port=port)
    try:
        admin = Admin(port, checker)
        assert [admin("POST", "/broadcast", "1"), admin("GET", "/connections/x")] == [404, 404]
    finally:
        p.stop()


def test_the_topic_routes_answer_as_documented(tmp_path, devserver, document):
    checker = Checker({**document, "paths": {k: v for k, v in document["paths"].items()
                                             if "topic" in k}})
    p = push.start(tmp_path, devserver, push={"MaxMessageSize": 70000}, DrainTimeout=30,
                   sections={"topics": {"Enabled": True, "MaxPerConnection": 1}})
    admin = Admin(p.admin_port, checker)
    try:
        async def topics():
            async with websockets.connect(p.url) as ws:
                me = await push.client_id(ws)
                mine = f"/connections/{me}/topics"
                seen = [
                    admin("PUT", f"{mine}/room%2F1"),
                    admin("PUT", f"{mine}/room%2F1"),
                    admin("PUT", f"{mine}/other"),
                    admin("PUT", f"{mine}/a%20b"),
                    admin("PUT", f"{mine}/x", key=""),
                    admin("PUT", "/connections/nobody/topics/x"),
                    admin("GET", f"{mine}/x"),
                    admin("POST", "/topics/room%2F1/messages", '{"a": 1}'),
                    admin("POST", "/topics/room%2F1/messages", "{"),
                    admin("POST", "/topics/%zz/messages", "1"),
                    admin("POST", "/topics/x/messages", "1", key=""),
                    admin("POST", "/topics/x/messages", json.dumps("x" * 70001)),
                    admin("GET", "/topics/x/messages"),
                    admin("GET", "/topics/room%2F1"),
                    admin("GET", "/topics/room%2F1?connections=1"),
                    admin("GET", "/topics/a%20b"),
                    admin("GET", "/topics/x", key=""),
                    admin("POST", "/topics/x"),
                    admin("DELETE", f"{mine}/room%2F1"),
                    admin("DELETE", f"{mine}/a%20b"),
                    admin("DELETE", f"{mine}/x", key=""),
                    admin("DELETE", "/connections/nobody/topics/x"),
                ]
                got = json.loads(await ws.recv())
                assert got == {"protocol": "topics", "topic": "room/1", "offset": 1, "body": {"a": 1}}
                return seen

        seen = push.run(topics())
        assert seen == [204, 204, 429, 400, 401, 404, 405, 200, 400, 400, 401, 413, 405, 200, 200,
                        400, 401, 405, 204, 400, 401, 404], seen

        async def drain():
            ws = await websockets.connect(p.url)
            try:
                await ws.send(ops.body("delay.60000", "held"))
                await asyncio.to_thread(in_flight, p.admin_port)
                p.proc.send_signal(signal.SIGTERM)
                await asyncio.to_thread(p.wait_line, "Draining: ")
                return admin("POST", "/topics/x/messages", "1")
            finally:
                ws.transport.abort()

        assert ops.run(drain()) == 503
    finally:
        p.proc.kill()
        p.wait()

    assert checker.missing() == set(), "documented but never seen"
