"""Smoke test of tavrin-bench against its own echo server; checks that it works, not how fast."""

import base64
import hashlib
import json
import os
import shutil
import socket
import subprocess
import threading

import pytest

BENCH = os.path.join(os.environ.get("TAVRIN_BUILD", "build"), "tavrin-bench")


def run(*args, timeout=60):
    return subprocess.run([BENCH, *args], capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def echo():
    proc = subprocess.Popen([BENCH, "echo-server", "--listen", "127.0.0.1:0", "--threads", "2",
                             "--lifetime", "100"], stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("listening on "), line
        port = int(line.rsplit(":", 1)[1])
        yield proc, f"ws://127.0.0.1:{port}/rpc"
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def figures(res):
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout)


def test_ws_pipelined_load_counts_every_answer(echo):
    _, url = echo
    out = figures(run("ws", "--url", url, "--clients", "4", "--inflight", "3", "--duration", "0.2",
                      "--warmup", "0", "--expect", '"protocol":"none"', "--json"))
    assert out["connected"] == 4
    assert out["messages"] > 0 and out["errors"] == 0 and out["bad_responses"] == 0
    assert 0 < out["p50_us"] <= out["p90_us"] <= out["p99_us"] <= out["p999_us"] <= out["max_us"]


def test_ws_counts_answers_that_miss_the_expected_text(echo):
    _, url = echo
    res = run("ws", "--url", url, "--clients", "1", "--duration", "0.1", "--warmup", "0",
              "--expect", "-32601", "--json")
    assert res.returncode == 1
    out = json.loads(res.stdout)
    assert out["bad_responses"] == out["messages_total"] > 0


def test_idle_and_connrate(echo):
    proc, url = echo
    out = figures(run("idle", "--url", url, "--pid", str(proc.pid), "--clients", "50", "--settle", "0",
                      "--json"))
    assert out["connected"] == out["alive_at_measure"] == 50 and out["rss_after_kb"] > 0
    out = figures(run("connrate", "--url", url, "--clients", "2", "--duration", "0.2", "--warmup", "0",
                      "--json"))
    assert out["connections"] > 0 and out["errors"] == 0


def test_cpu_sources_and_a_call_on_every_held_connection(echo):
    proc, url = echo
    out = figures(run("ws", "--url", url, "--clients", "2", "--duration", "0.3", "--warmup", "0",
                      "--pid", str(proc.pid), "--json"))
    # The server answered every message, so it spent some CPU; the share is of the tool's cores.
    assert out["server_cpu_s"] > 0 and out["cpu_s"] > 0 and 0 < out["cpu_share"] <= 1.5
    out = figures(run("idle", "--url", url, "--pid", str(proc.pid), "--clients", "30", "--sources", "3",
                      "--settle", "0", "--hold", "0.1", "--call", "none", "--json"))
    assert out["connected"] == 30 and out["call_answers"] == 30 and out["idle_server_cpu_s"] >= 0


def test_echo_handshake_reply_holds_only_the_websocket_fields(echo):
    # What the gateway sends, so the baseline writes no more bytes than it does.
    _, url = echo
    port = int(url.rsplit(":", 1)[1].split("/")[0])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /rpc HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
        reply = b""
        while not reply.endswith(b"\r\n\r\n"):
            chunk = s.recv(1024)
            assert chunk, reply
            reply += chunk
    assert reply == (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")


def test_call_prints_the_answer(echo):
    _, url = echo
    res = run("call", url, "echo.x", "a<b")
    assert res.returncode == 0, res.stderr
    assert json.loads(res.stdout) == {"protocol": "jsonrpc", "id": 1,
                                      "body": {"method": "echo.x", "params": ["a<b"]}}


def test_call_gives_up_after_its_timeout_and_says_so():
    """A server that completes the upgrade and never answers: the call ends at --timeout."""
    listener = socket.create_server(("127.0.0.1", 0))
    held = []

    def serve():
        conn, _ = listener.accept()
        held.append(conn)
        head = b""
        while b"\r\n\r\n" not in head:
            head += conn.recv(4096)
        key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                   if line.lower().startswith(b"sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        url = f"ws://127.0.0.1:{listener.getsockname()[1]}/rpc"
        res = run("call", url, "delay.60000", "--timeout", "0.3")
        assert res.returncode != 0
        assert "no answer within 0.3 s" in res.stderr, res.stderr
    finally:
        thread.join(10)
        for conn in held:
            conn.close()
        listener.close()


def test_call_waits_longer_than_the_gateways_call_deadline_by_default():
    # The gateway's own deadline (10 s in config.example.json) must answer first.
    res = run("--help")
    assert "default 15, above the gateway's call deadline" in res.stdout + res.stderr


@pytest.fixture(scope="module")
def devserver():
    path = os.path.join(os.path.dirname(BENCH), "tavrin-devserver")
    if not os.path.exists(path):
        pytest.skip("tavrin-devserver is not built")
    proc = subprocess.Popen([path, "--listen", "127.0.0.1:0", "--threads", "2"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("listening on "), line
        yield line.strip().rsplit(" ", 1)[1]
    finally:
        proc.terminate()
        proc.wait(timeout=10)


@pytest.mark.parametrize("mode,gap,channels", [("shared", "0", None), ("shared", "0", "3"), ("pool", "0", None),
                                               ("pool", "50", None)])
def test_grpc_calls_the_api_server(devserver, mode, gap, channels):
    extra = ["--channels", channels] if channels else []
    res = run("grpc", "--target", devserver, "--mode", mode, "--clients", "4", "--gap-us", gap, *extra,
              "--duration", "0.2", "--warmup", "0", "--json", "hello")
    out = figures(res)
    assert out["calls"] > 0 and out["errors"] == 0
    if mode == "pool":
        assert out["channels_created"] >= 1
    else:
        assert out["channels_created"] == int(channels or 1)


@pytest.mark.parametrize("args", [
    ["ws", "--url", "ws://192.0.2.1:80/rpc"],
    ["ws", "--url", "ws://[2001:db8::1]:80/rpc"],
    ["ws", "--url", "ws://example.com:80/rpc"],
    ["idle", "--url", "ws://10.0.0.1:80/rpc", "--pid", "1"],
    ["connrate", "--url", "ws://128.0.0.1:80/rpc"],
    ["call", "ws://172.16.0.1:80/rpc", "echo.x"],
    ["grpc", "--target", "192.168.1.1:50051"],
    ["echo-server", "--listen", "0.0.0.0:0"],
])
def test_refuses_targets_off_the_loopback(args):
    res = run(*args, timeout=10)
    assert res.returncode == 2
    assert "refusing" in res.stderr


@pytest.mark.parametrize("args,word", [
    (["ws", "--url", "ws://127.0.0.1:1/rpc", "--duration", "100000"], "--duration"),
    (["grpc", "--target", "127.0.0.1:1", "--channels", "65"], "--channels"),
    (["grpc", "--target", "127.0.0.1:1", "--mode", "pool", "--channels", "2"], "--channels"),
])
def test_bounds_are_enforced(args, word):
    res = run(*args)
    assert res.returncode == 2 and word in res.stderr


NODE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node")


@pytest.fixture(scope="module")
def forwarder(devserver):
    node = shutil.which("node")
    if not node:
        pytest.skip("node is not installed")
    if not os.path.isdir(os.path.join(NODE_DIR, "node_modules", "@grpc", "grpc-js")):
        pytest.skip("the Node peers' packages are not installed (npm ci in tools/bench/node)")
    proc = subprocess.Popen([node, os.path.join(NODE_DIR, "forward.js"), "--target", devserver, "--lifetime", "100"],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("listening on "), line
        yield "ws://" + line.strip().rsplit(" ", 1)[1] + "/rpc"
    finally:
        proc.terminate()
        proc.wait(timeout=10)


@pytest.mark.parametrize("method,params,want", [
    ("echo.x", ["a", "b"], {"body": {"result": "a,b"}}),
    ("empty.x", [], {"body": {}}),
    ("error.NotFound", ["gone"], {"error": {"code": -32000, "message": "rpc error: code = NotFound desc = gone",
                                            "data": {"code": 5, "message": "gone"}}, "body": None}),
])
def test_node_forwarder_answers_with_the_envelope(forwarder, method, params, want):
    res = run("call", forwarder, method, *params)
    assert res.returncode == 0, res.stderr
    assert json.loads(res.stdout) == {"protocol": "jsonrpc", "id": 1, **want}


def test_headline_takes_each_goal_figure_from_the_runs_given(tmp_path):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "bench")
    one = lambda v: {"median": v, "min": v, "max": v, "all": [v]}

    def row(scenario, baseline, gateway, base=None, ratio=None):
        return {"scenario": scenario, "baseline": baseline, "gateway": one(gateway),
                "base": one(base) if base else None, "ratio": one(ratio) if ratio else None}

    pinned = "servers pinned to 2 cores (taskset -c 0,1), load on cores 2-14"
    full = {"heading": "full run", "date": "d", "cores": 15, "sections": [
        {"title": "all 15 cores", "rows": [
            row("no-backend, 64 clients sequential", "uWebSockets echo", 500e3, 520e3, 0.96),
            row("no-backend, 64 clients sequential", "Beast echo", 500e3, 400e3, 1.25)]},
        {"title": pinned, "rows": [
            row("no-backend, 64 clients sequential", "uWebSockets echo", 170e3, 165e3, 1.03),
            row("2000 idle clients", "uWebSockets echo", 1.30, 0.25, 5.2),
            row("broadcast to 2000 clients, last receipt", "goal 50 ms", 21.6)]}]}
    auth = {"heading": "auth run", "date": "d", "cores": 15, "sections": [
        {"title": "all 15 cores", "rows": [
            row("connection rate, 64 connectors, jwt ES256", "same, no authentication", 9e3, 14e3, 0.64)]}]}
    paths = []
    for name, run in (("full.json", full), ("auth.json", auth)):
        paths += ["--from-json", str(tmp_path / name)]
        (tmp_path / name).write_text(json.dumps(run))
    res = subprocess.run([script, *paths, "--headline"], capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    assert res.stdout.startswith("full run\nauth run\n")
    rows = {line.split(" | ")[0][2:]: line for line in res.stdout.splitlines() if line.startswith("| ")}
    assert rows["no-backend msgs/s vs uWebSockets echo, 64 / 1,000 clients"] == \
        "| no-backend msgs/s vs uWebSockets echo, 64 / 1,000 clients | 1.03 / - | 0.96 / - | >= 1.0 both, every round |"
    assert rows["memory per idle connection, KiB (uWebSockets beside it)"] == \
        "| memory per idle connection, KiB (uWebSockets beside it) | 1.30 / 0.25 | - / - | <= 1.0 KiB |"
    assert rows["one broadcast to 10,000 clients, ms"].split(" | ")[1:3] == ["21.6", "-"]
    assert rows["connection rate with ES256 tokens vs without (--auth-cost)"].split(" | ")[1:3] == ["-", "0.64"]
    assert rows["pushes/s, 64 posters to 1,000 clients"].split(" | ")[1:3] == ["-", "-"]
