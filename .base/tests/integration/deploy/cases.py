"""Cases run through each proxy: the same gateways, the same clients, another proxy in front."""

import asyncio
import json
import socket
import time
import uuid

import websockets

import cluster
import gateway
import load


def spread_over_every_gateway(gateways, targets, clients=12, calls=5):
    """Clients on every (url, tls) of targets make calls; every gateway gets its share."""
    loads = [load.Load(url, clients, tls).start() for url, tls in targets]
    try:
        for l in loads:
            l.wait_until(lambda: l.all_connected(calls=calls), "every client answered")
        spread = gateways.clients()
    finally:
        for l in loads:
            l.stop()
    total = clients * len(targets)
    assert sum(spread) == total and min(spread) >= total // 6, spread
    for l in loads:
        t = l.totals()
        assert t["answered"] >= clients * calls and t["answered"] == t["sent"], t
        assert (t["rejected"], t["unanswered"], t["wrong"], t["ends"]) == (0, 0, 0, 0), t


def kill_one_gateway(gateways, url, tls, clients=24):
    """SIGKILL one gateway under load: its clients see the end and reconnect through the
    proxy to the others; the other clients see nothing. The gateway is started again after."""
    l = load.Load(url, clients, tls).start()
    victim, others = gateways.gateways[0], gateways.gateways[1:]
    try:
        l.wait_until(lambda: l.all_connected(calls=3), "every client answered")
        before = victim.clients()
        victim.kill()
        l.wait_until(lambda: sum(len(c.ends) for c in l.callers) >= before, "the victim's clients saw the end")
        l.wait_until(lambda: l.all_connected(calls=5), "every client answered again")
        after = [g.clients() for g in others]
    finally:
        l.stop()
        victim.start()
    cut = [c for c in l.callers if c.ends]
    assert before > 0 and len(cut) == before, (before, [c.ends for c in l.callers])
    assert sum(after) == clients, after
    for c in cut:
        # The end came without a close frame; at most the call in flight went unanswered.
        assert c.ends == [1006] and c.connections == 2 and len(c.unanswered) <= 1, vars(c)
    for c in l.callers:
        assert not c.wrong, c.wrong
        if not c.ends:
            assert (c.connections, c.rejected, c.unanswered) == (1, 0, []), vars(c)


def rolling_restart(gateways, devserver, url, tls, ready, clients=24):
    """SIGTERM each gateway in turn under a steady load, starting the next one only when the
    restarted one is ready again. Every call is answered or, made while its client was
    disconnected, never sent. A call that crossed the 1001 close on the wire goes unanswered
    but never ran; any other unanswered call is lost. Returns the counts."""
    l = load.Load(url, clients, tls).start()
    statuses = []
    try:
        l.wait_until(lambda: l.all_connected(calls=3), "every client answered")
        for g in gateways.gateways:
            statuses.append(g.drain(deadline=cluster.DRAIN_TIMEOUT + 10))
            g.start()
            load.wait_until(lambda: ready(g), f"{g.name} ready again")
            l.wait_until(lambda: l.all_connected(calls=2), "every client answered again")
    finally:
        l.stop()
    unanswered = [u for c in l.callers for u in c.unanswered]
    lost = cluster.lost_calls(l.callers, devserver)
    counts = dict(l.totals(), crossed=len(unanswered) - len(lost), lost=len(lost))
    assert statuses == [0] * len(gateways.gateways), statuses
    assert counts["wrong"] == 0, [w for c in l.callers for w in c.wrong]
    assert lost == [], (lost, counts, [
        line for line in devserver.stderr().splitlines() for method, _ in lost if f" {method} " in line])
    # Every client was closed by each drain it was in (1001) and reconnected.
    assert all(c.ends and set(c.ends) == {1001} for c in l.callers), [c.ends for c in l.callers]
    assert counts["ends"] >= clients and counts["answered"] > 0, counts
    print("rolling restart:", counts)
    return counts


async def metadata_of_a_call(url, tls, headers):
    async with websockets.connect(url, ssl=tls, extra_headers=headers) as ws:
        await ws.send(json.dumps({"protocol": "jsonrpc", "id": 1, "body": {"method": "meta.x", "params": []}}))
        return json.loads(json.loads(await asyncio.wait_for(ws.recv(), 10))["body"]["result"])


def forwarded_for_is_the_clients_address(url, tls):
    """The proxy replaces a client's own X-Forwarded-For with the address it came from; the
    gateway adds the proxy's, and forwards both to the API server."""
    meta = asyncio.run(metadata_of_a_call(url, tls, {"X-Forwarded-For": "203.0.113.9"}))
    assert meta["x-forwarded-for"] == ["127.0.0.1, 127.0.0.1"], meta
    assert meta["x-forwarded-proto"] == ["https" if tls else "http"], meta


def query_string_stays_out_of_the_log(url, tls, log):
    """A call over /rpc?access_token=...: answered, and once the proxy has logged the request
    (when the connection ends) the token is in none of its lines."""
    secret = "tok" + uuid.uuid4().hex

    async def call():
        async with websockets.connect(f"{url}?access_token={secret}&x=1", ssl=tls) as ws:
            await ws.send(json.dumps({"protocol": "jsonrpc", "id": 1, "body": {"method": "echo.x", "params": ["q"]}}))
            return json.loads(await asyncio.wait_for(ws.recv(), 10))

    assert asyncio.run(call())["body"] == {"result": "q"}
    end = time.monotonic() + gateway.DEADLINE
    while "/rpc" not in log():
        assert time.monotonic() < end, f"no /rpc line in the log: {log()!r}"
        time.sleep(0.05)
    assert secret not in log()
    assert "access_token" not in log()


def http_get(port, target, tls=None):
    """Sends one GET with the request target exactly as given; returns (status, headers, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        s = tls.wrap_socket(raw, server_hostname="127.0.0.1") if tls else raw
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    return int(lines[0].split()[1]), headers, body


# Paths a gateway would answer (debug pages to a loopback caller, which the proxy is) or
# redirect, in every spelling that could slip past a prefix match.
INSIDE = ["/debug/requests", "/debug/events", "/debug/", "//debug/requests", "/rpc/../debug/events",
          "/%64ebug/requests", "/rpc/", "/", "/metrics", "/readyz", "http://127.0.0.1/debug/requests"]


def only_rpc_is_reachable(gateways, port, tls):
    # The gateways do show their debug pages to loopback callers.
    assert http_get(gateways.ports[0], "/debug/requests")[0] == 200
    for path in INSIDE:
        assert http_get(port, path, tls)[0] == 404, path
    # /rpc itself reaches a gateway, which wants an upgrade.
    status, _, body = http_get(port, "/rpc", tls)
    assert status != 404, body


def redirects_to_https(port):
    status, headers, _ = http_get(port, "/rpc?x=1")
    assert status == 301 and headers["location"] == "https://127.0.0.1/rpc?x=1", (status, headers)
