"""tracing: the trace context of each call, passed on to the backend, and the spans of calls and
upgrades exported over OTLP/HTTP with JSON to a receiver of the test's own."""

import http.server
import json
import signal
import threading
import time

import pytest
import websockets

import gateway
import ops
from test_logs import SECRET, token

PARENT_TRACE = "4bf92f3577b34da6a3ce929d0e0e4736"
PARENT_SPAN = "00f067aa0ba902b7"
UPGRADE_TRACE = "0af7651916cd43dd8448eb211c80319c"
UPGRADE_SPAN = "b7ad6b7169203331"


class Receiver:
    """An OTLP/HTTP receiver on loopback: collects the spans POSTed to /v1/traces. Held, it
    answers nothing until released."""

    def __init__(self, held=False):
        self.spans, self.requests, self.paths = [], 0, []
        self.cond = threading.Condition()
        self.release = threading.Event()
        if not held:
            self.release.set()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                outer.release.wait(60)
                doc = json.loads(body)
                with outer.cond:
                    outer.requests += 1
                    outer.paths.append((self.path, self.headers["Content-Type"]))
                    for rs in doc["resourceSpans"]:
                        service = rs["resource"]["attributes"][0]["value"]["stringValue"]
                        for ss in rs["scopeSpans"]:
                            for span in ss["spans"]:
                                span["service"] = service
                                span["attrs"] = {a["key"]: next(iter(a["value"].values()))
                                                 for a in span["attributes"]}
                                outer.spans.append(span)
                    outer.cond.notify_all()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def wait(self, match, count=1, deadline=gateway.DEADLINE):
        """Waits until `count` spans satisfy `match`; returns them."""
        end = time.monotonic() + deadline
        with self.cond:
            while True:
                found = [s for s in self.spans if match(s)]
                if len(found) >= count:
                    return found
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{len(found)} of {count} spans: {self.spans!r}")
                self.cond.wait(min(left, 0.2))

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def receiver():
    r = Receiver()
    yield r
    r.stop()


def start(tmp_path, devserver, tracing, admin=None, **websocket):
    port = gateway.free_port()
    cfg = gateway.gateway_config(port, devserver.port, **websocket)
    cfg["tracing"] = {"Enabled": True, **tracing}
    if admin:
        cfg["admin"] = {"Port": admin}
    p = gateway.start_gateway(str(tmp_path), cfg)
    if admin:
        p.admin = f"http://127.0.0.1:{admin}"
    return p


def envelope(method, *params, id=1, **extra):
    return json.dumps({"protocol": "jsonrpc", "id": id,
                       "body": {"method": method, "params": list(params)}, **extra})


async def call(ws, method, *params, id=1, **extra):
    await ws.send(envelope(method, *params, id=id, **extra))
    return json.loads(await ws.recv())


def metadata(answer):
    return json.loads(answer["body"]["result"])


def metric(p, name):
    for line in ops.http_get(p.admin + "/metrics")[1].splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


def test_spans_continue_the_callers_trace_through_the_gateway_to_the_backend(
        tmp_path, devserver, receiver):
    (tmp_path / "hs.secret").write_bytes(SECRET + b"\n")
    port = gateway.free_port()
    cfg = gateway.gateway_config(port, devserver.port)
    cfg["tracing"] = {"Enabled": True, "OtlpEndpoint": receiver.url, "ServiceName": "edge-1"}
    cfg["auth"] = {"Mode": "jwt", "JwtKeyFiles": ["hs.secret"]}
    p = gateway.start_gateway(str(tmp_path), cfg)
    try:
        headers = {"Authorization": "Bearer " + token("u7"),
                   "traceparent": f"00-{UPGRADE_TRACE}-{UPGRADE_SPAN}-01",
                   "tracestate": "up=1"}
        envelope_parent = f"00-{PARENT_TRACE}-{PARENT_SPAN}-01"

        async def go():
            async with websockets.connect(p.url, extra_headers=headers) as ws:
                a = await call(ws, "meta.x", id="a", traceparent=envelope_parent,
                               tracestate="congo=t61rcWkgMzE")
                b = await call(ws, "meta.x", id="b")
                c = await call(ws, "meta.x", id="c", traceparent="00-not-a-valid-one-01")
                d = await call(ws, "error.Unavailable", "down", id="d")
                return a, b, c, d

        a, b, c, d = ops.run(go())
        assert d["error"]["data"]["code"] == 14
        # The backend sees the gateway's hop: the caller's trace, the gateway's span as parent.
        meta_a, meta_b, meta_c = metadata(a), metadata(b), metadata(c)
        assert meta_a["traceparent"][0].startswith(f"00-{PARENT_TRACE}-")
        assert meta_a["tracestate"] == ["congo=t61rcWkgMzE"]
        assert meta_b["traceparent"][0].startswith(f"00-{UPGRADE_TRACE}-")
        assert meta_b["tracestate"] == ["up=1"]
        # An invalid envelope value is ignored: the upgrade's context stands.
        assert meta_c["traceparent"][0].startswith(f"00-{UPGRADE_TRACE}-")
        for m in (meta_a, meta_b, meta_c):
            assert m["traceparent"][0].endswith("-01")
            assert UPGRADE_SPAN not in m["traceparent"][0] and PARENT_SPAN not in m["traceparent"][0]

        calls = receiver.wait(lambda s: s["name"].startswith("jsonrpc "), count=4)
        by_span = {s["spanId"]: s for s in calls}
        span_a = by_span[meta_a["traceparent"][0].split("-")[2]]
        span_b = by_span[meta_b["traceparent"][0].split("-")[2]]
        span_c = by_span[meta_c["traceparent"][0].split("-")[2]]
        assert span_a["name"] == "jsonrpc meta.x"
        assert (span_a["traceId"], span_a["parentSpanId"]) == (PARENT_TRACE, PARENT_SPAN)
        assert span_a["traceState"] == "congo=t61rcWkgMzE"
        assert (span_b["traceId"], span_b["parentSpanId"]) == (UPGRADE_TRACE, UPGRADE_SPAN)
        assert (span_c["traceId"], span_c["parentSpanId"]) == (UPGRADE_TRACE, UPGRADE_SPAN)
        (span_d,) = [s for s in calls if s["name"] == "jsonrpc error.Unavailable"]
        assert span_d["status"]["code"] == 2
        assert span_d["attrs"]["rpc.grpc.status_code"] == "14"
        assert span_d["attrs"]["rpc.jsonrpc.error_code"] == "-32000"
        for s in calls:
            assert s["service"] == "edge-1" and s["kind"] == 2
            assert int(s["endTimeUnixNano"]) >= int(s["startTimeUnixNano"]) > 0
            assert s["attrs"]["enduser.id"] == "u7"
            assert s["attrs"]["tavrin.client_id"] == calls[0]["attrs"]["tavrin.client_id"]
            assert s["attrs"]["tavrin.backend_ms"] >= 0 and s["attrs"]["tavrin.queued_ms"] >= 0
        assert span_a["attrs"]["rpc.grpc.status_code"] == "0" and "status" not in span_a

        (upgrade,) = receiver.wait(lambda s: s["name"] == "GET /rpc")
        assert (upgrade["traceId"], upgrade["parentSpanId"]) == (UPGRADE_TRACE, UPGRADE_SPAN)
        assert upgrade["attrs"]["http.response.status_code"] == "101"
        assert upgrade["attrs"]["tavrin.client_id"] == calls[0]["attrs"]["tavrin.client_id"]
        assert upgrade["attrs"]["enduser.id"] == "u7"
        assert receiver.paths[0] == ("/v1/traces", "application/json")
    finally:
        p.stop()


@pytest.mark.parametrize("ratio", ["0", "0.5", "1"])
def test_new_traces_are_sampled_by_the_ratio(tmp_path, devserver, receiver, ratio):
    p = start(tmp_path, devserver, {"OtlpEndpoint": receiver.url, "SampleRatio": ratio})
    calls = 200
    marker = f"00-{PARENT_TRACE}-{PARENT_SPAN}-01"
    try:
        async def go():
            async with websockets.connect(p.url) as ws:
                first = await call(ws, "meta.x", id=0)
                for i in range(1, calls):
                    assert (await call(ws, "echo.say", str(i), id=i))["body"]["result"] == str(i)
                # A sampled caller is recorded whatever the ratio; its span comes after the others.
                await call(ws, "echo.say", "last", id=calls, traceparent=marker)
                return first

        first = ops.run(go())
        receiver.wait(lambda s: s["traceId"] == PARENT_TRACE)
        with receiver.cond:
            recorded = [s for s in receiver.spans
                        if s["name"].startswith("jsonrpc ") and s["traceId"] != PARENT_TRACE]
        # Not sampled or sampled, the context goes on to the backend.
        flags = metadata(first)["traceparent"][0][-2:]
        if ratio == "0":
            assert recorded == [] and flags == "00"
        elif ratio == "1":
            assert len(recorded) == calls and flags == "01"
        else:
            # 100 expected, standard deviation about 7.
            assert 60 < len(recorded) < 140, len(recorded)
    finally:
        p.stop()


def test_propagation_alone_exports_nothing_and_tracing_off_passes_nothing(tmp_path, devserver):
    parent = f"00-{PARENT_TRACE}-{PARENT_SPAN}-01"
    for tracing, want in (({"Enabled": True}, True), ({"Enabled": False}, False)):
        port = gateway.free_port()
        cfg = gateway.gateway_config(port, devserver.port)
        cfg["tracing"] = tracing
        work = tmp_path / str(want)
        work.mkdir()
        p = gateway.start_gateway(str(work), cfg)
        try:
            async def go():
                async with websockets.connect(p.url) as ws:
                    return await call(ws, "meta.x", traceparent=parent)

            answer = ops.run(go())
            meta = metadata(answer)
            if want:
                assert meta["traceparent"][0].startswith(f"00-{PARENT_TRACE}-")
                assert meta["traceparent"][0].endswith("-01")
            else:
                assert "traceparent" not in meta
            assert answer["id"] == 1 and list(answer) == ["protocol", "id", "body"]
        finally:
            p.stop()


def test_a_drain_hands_the_last_spans_to_the_collector_before_the_exit(tmp_path, devserver, receiver):
    p = start(tmp_path, devserver, {"OtlpEndpoint": receiver.url}, DrainTimeout=5)
    try:
        async def go():
            async with websockets.connect(p.url) as ws:
                for i in range(3):
                    await call(ws, "echo.say", str(i), id=i)
                p.proc.send_signal(signal.SIGTERM)
                try:
                    await ws.recv()
                except websockets.ConnectionClosed as e:
                    return e.rcvd.code if e.rcvd else None

        assert ops.run(go()) == 1001
        assert p.wait(deadline=20) == 0
        # Gone before any batch was due: the flush at the exit sent them.
        assert len([s for s in receiver.spans if s["name"] == "jsonrpc echo.say"]) == 3
    finally:
        p.stop()


@pytest.mark.parametrize("mode", ["down", "slow"])
def test_a_receiver_down_or_slow_costs_no_call_and_counts_the_drops(tmp_path, devserver, mode):
    receiver = Receiver(held=True) if mode == "slow" else None
    endpoint = receiver.url if receiver else f"http://127.0.0.1:{gateway.free_port()}"
    admin = gateway.free_port()
    p = start(tmp_path, devserver, {"OtlpEndpoint": endpoint}, admin=admin)
    try:
        gateway.wait_for_port(admin, p.proc)
        assert metric(p, "tavrin_tracing_spans_dropped_total") == 0

        async def go():
            async with websockets.connect(p.url) as ws:
                for i in range(50):
                    assert (await call(ws, "echo.say", str(i), id=i))["body"]["result"] == str(i)

        ops.run(go())
        if receiver:
            # Every call was answered while the receiver still held the first export.
            assert receiver.requests == 0
        end = time.monotonic() + gateway.DEADLINE
        while metric(p, "tavrin_tracing_spans_dropped_total") < 1:
            assert time.monotonic() < end, ops.http_get(p.admin + "/metrics")[1]
            time.sleep(0.05)
        assert metric(p, "tavrin_tracing_spans_exported_total") == 0
    finally:
        p.stop()
        if receiver:
            receiver.stop()
