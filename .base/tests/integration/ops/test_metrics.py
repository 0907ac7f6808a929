"""The admin listener: its routes, and its metrics as a real Prometheus server scrapes them."""

import asyncio
import json
import os
import shutil
import socket
import subprocess
import time
import urllib.parse

import pytest
import websockets

import gateway
import ops


@pytest.fixture(scope="module")
def gw(tmp_path_factory, devserver):
    p = ops.start(tmp_path_factory.mktemp("gw"), devserver, admin_port=gateway.free_port())
    yield p
    p.stop()


@pytest.mark.parametrize("path, method, status, text", [
    ("/healthz", "GET", 200, "ok"),
    ("/readyz", "GET", 200, "ready"),
    ("/nothing", "GET", 404, "404 page not found\n"),
    ("/rpc", "GET", 404, "404 page not found\n"),
    ("/debug/requests", "GET", 404, "404 page not found\n"),
    ("/metrics", "POST", 404, "404 page not found\n"),
])
def test_admin_routes(gw, path, method, status, text):
    port = int(gw.admin.rsplit(":", 1)[1])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n".encode())
        assert ops.read_reply(s)[0::2] == (status, text)


def test_admin_routes_are_not_on_the_public_port(gw):
    for path in ["/metrics", "/healthz", "/readyz"]:
        assert ops.http_get(f"http://127.0.0.1:{gw.port}{path}") == (404, "404 page not found\n")


@pytest.mark.parametrize("debug_pages, on_public, on_admin", [(False, 200, 404), (True, 404, 200)])
def test_debug_pages_are_where_the_setting_puts_them(tmp_path, devserver, debug_pages, on_public, on_admin):
    p = ops.start(tmp_path, devserver, admin_port=gateway.free_port(),
                  admin_settings={"DebugPages": debug_pages})
    try:
        for path in ["/debug/requests", "/debug/events"]:
            assert ops.http_get(f"http://127.0.0.1:{p.port}{path}")[0] == on_public, path
            assert ops.http_get(p.admin + path)[0] == on_admin, path
    finally:
        p.stop()


def test_metrics_page_passes_promtool(gw):
    status, page = ops.http_get(gw.admin + "/metrics")
    assert status == 200
    promtool = shutil.which("promtool")
    if not promtool:
        pytest.skip("promtool is not installed")
    res = subprocess.run([promtool, "check", "metrics"], input=page, capture_output=True, text=True,
                         timeout=60)
    assert res.returncode == 0, res.stdout + res.stderr


class Prometheus:
    """A Prometheus server of its own on a free loopback port, scraping one target."""

    def __init__(self, workdir, target):
        binary = shutil.which("prometheus") or "/usr/bin/prometheus"
        if not os.path.exists(binary):
            pytest.skip("prometheus is not installed")
        self.port = gateway.free_port()
        config = os.path.join(workdir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: tavrin\n    static_configs:\n"
                    f"      - targets: ['{target}']\n")
        self.proc = gateway.Process(
            [binary, f"--config.file={config}", f"--storage.tsdb.path={os.path.join(workdir, 'data')}",
             f"--web.listen-address=127.0.0.1:{self.port}"])
        try:
            gateway.wait_for_port(self.port, self.proc.proc, deadline=60)
        except (RuntimeError, TimeoutError) as e:
            self.stop()
            pytest.skip(f"prometheus did not start: {e}")

    def query(self, expr):
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        status, text = ops.http_get(url)
        if status != 200:
            return None
        result = json.loads(text)["data"]["result"]
        return float(result[0]["value"][1]) if result else None

    def wait_for(self, expr, want, deadline=60):
        end = time.monotonic() + deadline
        got = None
        while time.monotonic() < end:
            got = self.query(expr)
            if got == want:
                return got
            time.sleep(0.5)
        return got

    def stop(self):
        self.proc.stop()


def test_prometheus_scrapes_clients_and_backend_calls(tmp_path, devserver):
    p = ops.start(tmp_path, devserver, admin_port=gateway.free_port())
    prom = None
    try:
        prom = Prometheus(str(tmp_path), p.admin.split("//", 1)[1])

        async def go():
            conns = [await websockets.connect(p.url) for _ in range(3)]
            for i, ws in enumerate(conns):
                await ws.send(ops.body("echo.x", str(i)))
                await ws.recv()
            await conns[0].send(ops.body("error.NotFound", "no such thing"))
            await conns[0].recv()
            await conns[2].close()
            # Held open while Prometheus scrapes.
            clients = await asyncio.get_running_loop().run_in_executor(
                None, prom.wait_for, "tavrin_websocket_clients", 2.0)
            for ws in conns[:2]:
                await ws.close()
            return clients

        assert ops.run(go(), deadline=120) == 2.0
        assert prom.wait_for('tavrin_backend_calls_total{code="OK"}', 3.0) == 3.0
        assert prom.wait_for('tavrin_backend_calls_total{code="NotFound"}', 1.0) == 1.0
        assert prom.wait_for('sum(tavrin_backend_calls_total)', 4.0) == 4.0
        assert prom.wait_for("tavrin_websocket_upgrades_total", 3.0) == 3.0
        assert prom.wait_for("tavrin_backend_call_duration_seconds_count", 4.0) == 4.0
        assert prom.wait_for('tavrin_websocket_error_responses_total{code="-32000"}', 1.0) == 1.0
        assert prom.wait_for('up{job="tavrin"}', 1.0) == 1.0
    finally:
        if prom:
            prom.stop()
        p.stop()
