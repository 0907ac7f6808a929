"""docs/admin-api.yaml against a running gateway: every documented answer is seen, and every
answer seen is documented, with its content type and a body its schema accepts."""

import asyncio
import json
import os
import signal
import socket
import time

import jsonschema
import pytest
import websockets
import yaml

import gateway
import ops

DOCUMENT = os.path.join(os.path.dirname(__file__), "..", "..", "..", "docs", "admin-api.yaml")


@pytest.fixture(scope="module")
def document():
    with open(DOCUMENT) as f:
        doc = yaml.safe_load(f)
    assert doc["openapi"].startswith("3.1."), doc["openapi"]
    return doc


def schemas(doc):
    """Every schema object in the document."""
    for item in doc["paths"].values():
        for op in item.values():
            for response in op["responses"].values():
                for media in response.get("content", {}).values():
                    yield media["schema"]
    for response in doc.get("components", {}).get("responses", {}).values():
        for media in response.get("content", {}).values():
            yield media["schema"]


def request(port, method, path):
    """(status, headers, body) of one request on a fresh connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                  "Connection: close\r\n\r\n".encode())
        if method == "HEAD":
            status, headers, _ = ops.read_reply(s)
            return status, headers, ""
        return ops.read_reply(s)


def in_flight(admin, deadline=gateway.DEADLINE):
    """Waits until the gateway's metrics show a backend call in flight."""
    end = time.monotonic() + deadline
    while "\ntavrin_backend_calls_in_flight 1\n" not in ops.http_get(admin + "/metrics")[1]:
        assert time.monotonic() < end, "the call never reached the backend"
        time.sleep(0.02)


class Checker:
    """Checks answers against the document and remembers which documented ones were seen."""

    def __init__(self, doc):
        self.doc = doc
        self.seen = set()

    def response(self, method, path, status):
        op = self.doc["paths"].get(path, {}).get(method.lower())
        if op is None:
            assert status == 404, f"{method} {path}: {status}, not documented"
            return self.doc["components"]["responses"]["NotFound"]
        assert str(status) in op["responses"], f"{method} {path}: {status} is not documented"
        self.seen.add((path, method.lower(), str(status)))
        return op["responses"][str(status)]

    def check(self, port, method, path):
        status, headers, body = request(port, method, path)
        documented = self.response(method, path, status)
        content = documented.get("content")
        if method == "HEAD":
            assert body == ""
            return status
        assert content, f"{method} {path}: a body where none is documented"
        ctype = headers.get("content-type")
        assert ctype in content, f"{method} {path}: content type {ctype!r}, documented {list(content)}"
        instance = json.loads(body) if ctype.startswith("application/json") else body
        jsonschema.Draft202012Validator(content[ctype]["schema"]).validate(instance)
        return status


def test_the_document_is_openapi_3_1_with_valid_schemas(document):
    assert document["info"]["title"] and document["info"]["version"]
    for schema in schemas(document):
        jsonschema.Draft202012Validator.check_schema(schema)
    for path, item in document["paths"].items():
        assert path.startswith("/")
        for method, op in item.items():
            assert method in {"get", "head", "post", "put", "delete", "patch", "options"}, method
            assert op["responses"], f"{method} {path} has no responses"


def test_the_gateway_answers_as_documented(tmp_path, devserver, document):
    checker = Checker(document)
    admin = gateway.free_port()
    p = ops.start(tmp_path, devserver, admin_port=admin, DrainTimeout=30)
    try:
        for path, item in document["paths"].items():
            for method in item:
                checker.check(admin, method.upper(), path)
        for method, path in [("GET", "/nothing"), ("POST", "/metrics"), ("DELETE", "/healthz"),
                             ("GET", "/rpc")]:
            assert checker.check(admin, method, path) == 404

        # A call in flight holds the drain open while readiness is asked again.
        async def drain():
            ws = await websockets.connect(p.url)
            try:
                await ws.send(ops.body("delay.60000", "held"))
                await asyncio.to_thread(in_flight, p.admin)
                p.proc.send_signal(signal.SIGTERM)
                await asyncio.to_thread(p.wait_line, "Draining: ")
                return [checker.check(admin, m, "/readyz") for m in ("GET", "HEAD")]
            finally:
                ws.transport.abort()  # no close handshake: the call would hold it for a minute

        assert ops.run(drain()) == [503, 503]
    finally:
        p.proc.kill()
        p.wait()

    documented = {(path, method, status) for path, item in document["paths"].items()
                  for method, op in item.items() for status in op["responses"]}
    assert documented - checker.seen == set(), "documented but never seen"
