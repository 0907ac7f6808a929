"""Gateways that share a Redis, WebSocket clients that collect what is pushed to them or
what their topics publish, and the push API over HTTP."""

import asyncio
import contextlib
import http.client
import json
import os
import re
import threading
import time

import websockets

import cluster
import gateway

KEY = "fleet-test-key-0123456789abcdef"
DEADLINE = gateway.DEADLINE


def fleet_gateway(name, tmp, backend_port, redis_address, **websocket):
    """A gateway of the fleet: its admin listener serves the push API, its name is `name`."""
    g = cluster.Gateway(name, os.path.join(tmp, name), backend_port, websocket)
    os.makedirs(g.workdir, exist_ok=True)
    key_file = os.path.join(g.workdir, "push.key")
    with open(key_file, "w") as f:
        f.write(KEY + "\n")
    g.config["push"] = {"ApiKeyFile": key_file, "Redis": redis_address, "NodeName": name}
    return g


@contextlib.contextmanager
def running(gs):
    """Starts the gateways `gs`, waits until each is ready, and stops them all at the end."""
    try:
        for g in gs:
            g.start()
        for g in gs:
            wait_until(g.ready, f"{g.name} ready")
        yield gs
    finally:
        for g in gs:
            g.stop()


def request(g, method, path, body=None, key=KEY):
    """(status, parsed JSON body or text) of one push API request to gateway `g`."""
    conn = http.client.HTTPConnection("127.0.0.1", g.admin_port, timeout=DEADLINE)
    try:
        headers = {"Content-Type": "application/json"}
        if key is not None:
            headers["Authorization"] = f"Bearer {key}"
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        r = conn.getresponse()
        text = r.read().decode()
        try:
            return r.status, json.loads(text)
        except ValueError:
            return r.status, text
    finally:
        conn.close()


def push(g, cid, body):
    return request(g, "POST", f"/connections/{cid}/messages", body)


def wait_until(condition, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise TimeoutError(f"not within {deadline} s: {what}")


def broker_up(g):
    m = re.search(r"^tavrin_push_broker_up (\S+)$", g.admin("/metrics")[1], re.M)
    return None if m is None else float(m[1])


class Client:
    """One WebSocket client; its id comes from the API server, which sees it in the
    x-tavrin-client-id header of its first call."""

    def __init__(self, pool, url):
        self.pool, self.url = pool, url
        self.pushes, self.close = [], None
        self.cond = threading.Condition()
        self.ws = pool.run(self._open())

    async def _open(self):
        ws = await websockets.connect(self.url, max_size=None, ping_interval=None)
        await ws.send(json.dumps({"protocol": "jsonrpc", "id": "whoami", "body": {"method": "meta.x", "params": []}}))
        while True:
            m = json.loads(await ws.recv())
            if m.get("id") == "whoami":
                self.id = json.loads(m["body"]["result"])["x-tavrin-client-id"][0]
                break
        self.reader = asyncio.ensure_future(self._read(ws))
        return ws

    async def _read(self, ws):
        try:
            async for raw in ws:
                m = json.loads(raw)
                if m.get("protocol") == "push":
                    with self.cond:
                        self.pushes.append(m)
                        self.cond.notify_all()
        except websockets.ConnectionClosed:
            pass
        with self.cond:
            self.close = (ws.close_code, ws.close_reason)
            self.cond.notify_all()

    def wait(self, predicate, what, deadline=DEADLINE):
        end = time.monotonic() + deadline
        with self.cond:
            while not predicate(self):
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"client {self.id}: no {what}; pushes {self.pushes[-3:]}, close {self.close}")
                self.cond.wait(min(left, 0.2))

    def wait_pushes(self, count, deadline=DEADLINE):
        self.wait(lambda c: len(c.pushes) >= count, f"{count} pushes", deadline)
        with self.cond:
            return list(self.pushes)

    def wait_closed(self):
        self.wait(lambda c: c.close is not None, "close")
        return self.close

    def bodies(self):
        with self.cond:
            return [p["body"] for p in self.pushes]

    def disconnect(self):
        self.pool.run(self.ws.close())


class Subscriber:
    """One WebSocket client of the topics protocol; deliveries are collected per topic, answers
    by id."""

    def __init__(self, pool, g):
        self.pool = pool
        self.got = {}
        self.answers = {}
        self.cond = threading.Condition()
        self.next = 0
        self.ws, self.reader = pool.run(self._open(f"ws://127.0.0.1:{g.port}/rpc"))

    async def _open(self, url):
        ws = await websockets.connect(url, max_size=None, ping_interval=None)
        self.ws = ws
        return ws, asyncio.ensure_future(self._read())

    async def _read(self):
        try:
            async for raw in self.ws:
                m = json.loads(raw)
                if m.get("protocol") != "topics":
                    continue
                with self.cond:
                    if "topic" in m:
                        self.got.setdefault(m["topic"], []).append(m)
                    else:
                        self.answers[m["id"]] = m
                    self.cond.notify_all()
        except websockets.ConnectionClosed:
            pass

    def wait(self, predicate, what, deadline=DEADLINE):
        end = time.monotonic() + deadline
        with self.cond:
            while not predicate():
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {what}")
                self.cond.wait(min(left, 0.2))

    def subscribe(self, topic, since=None):
        """The body of the answer, once the deliveries it recovered came before it."""
        self.next += 1
        rid = self.next
        body = {"subscribe": topic}
        if since is not None:
            body["since"] = since
        self.pool.run(self.ws.send(json.dumps({"protocol": "topics", "id": rid, "body": body})))
        self.wait(lambda: rid in self.answers, f"answer to subscribe {topic}")
        return self.answers[rid].get("body", self.answers[rid])

    def offsets(self, topic):
        with self.cond:
            return [m["offset"] for m in self.got.get(topic, [])]

    def wait_offset(self, topic, offset):
        self.wait(lambda: offset in self.offsets(topic), f"offset {offset} of {topic}; got {self.offsets(topic)[-3:]}")

    def kill(self):
        """Drops the TCP connection without a close handshake, as a lost network would; returns
        once nothing more is read from it."""
        async def abort():
            self.ws.transport.abort()
            await asyncio.wait([self.reader])
        self.pool.run(abort())


class Pool:
    """The clients' asyncio loop, on a thread of its own."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.clients = []

    def run(self, coro, deadline=DEADLINE):
        return asyncio.run_coroutine_threadsafe(asyncio.wait_for(coro, deadline), self.loop).result()

    def connect(self, g, query=""):
        c = Client(self, f"ws://127.0.0.1:{g.port}/rpc{query}")
        self.clients.append(c)
        return c

    def subscriber(self, g):
        s = Subscriber(self, g)
        self.clients.append(s)
        return s

    def stop(self):
        for c in self.clients:
            try:
                self.run(c.ws.close(), 5)
            except Exception:  # noqa: BLE001 - already gone
                pass
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=5)
