"""What a rolling restart relies on: a draining gateway runs nothing it can no longer answer."""

import importlib.util
import json
import os
import signal
import struct
import types

import cluster
import load

# The raw WebSocket helpers of the ws tests: a client that sends what a library would refuse to.
_spec = importlib.util.spec_from_file_location("ws_raw", os.path.join(os.path.dirname(__file__), "..", "ws",
                                                                      "conftest.py"))
raw = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(raw)


def call(method, tag):
    return json.dumps({"protocol": "jsonrpc", "id": tag, "body": {"method": method, "params": [tag]}}).encode()


def test_a_call_that_crosses_the_close_frame_is_not_run(tmp_path, devserver):
    """The client's call arrives after the gateway's 1001 close went out (as when both send
    at once): no answer may follow a close frame, so the call must not run either."""
    g = cluster.Gateway("gw", str(tmp_path), devserver.port, {"DrainTimeout": cluster.DRAIN_TIMEOUT}).start()
    try:
        s = raw.raw_ws(types.SimpleNamespace(host="127.0.0.1", port=g.port))
        s.sendall(raw.frame(1, call("echo.before-close", "1")))
        assert raw.read_frame(s) == (1, b'{"protocol":"jsonrpc","id":"1","body":{"result":"1"}}')
        g.proc.proc.send_signal(signal.SIGTERM)
        opcode, payload = raw.read_frame(s)
        while opcode == 9:  # a ping may come first
            opcode, payload = raw.read_frame(s)
        assert (opcode, raw.close_code(payload)) == (8, 1001), (opcode, payload)
        s.sendall(raw.frame(1, call("echo.after-close", "2")))
        s.sendall(raw.frame(8, struct.pack("!H", 1001)))
        frames = []
        while (f := raw.read_frame(s)) is not None:
            frames.append(f)
        s.close()
        assert g.proc.wait(cluster.DRAIN_TIMEOUT + 10) == 0
    finally:
        g.stop()
    assert [f for f in frames if f[0] == 1] == []
    log = devserver.stderr()
    assert " echo.before-close " in log and " echo.after-close " not in log


def test_calls_racing_the_drain_are_answered_or_never_run(tmp_path, devserver):
    """Clients that send their next call the moment an answer comes, when the drain begins:
    a call that got no answer before the 1001 close did not run on the API server."""
    for round in range(2):
        g = cluster.Gateway("gw", str(tmp_path / str(round)), devserver.port,
                            {"DrainTimeout": cluster.DRAIN_TIMEOUT}).start()
        l = load.Load(f"ws://127.0.0.1:{g.port}/rpc", 64, think=0.0005).start()
        try:
            l.wait_until(lambda: l.all_connected(calls=5), "every client answered")
            assert g.drain(cluster.DRAIN_TIMEOUT + 10) == 0
            l.wait_until(lambda: all(c.ends for c in l.callers), "every client closed")
        finally:
            l.stop()
            g.stop()
        assert cluster.lost_calls(l.callers, devserver) == []
        assert all(c.ends == [1001] for c in l.callers), [c.ends for c in l.callers]
