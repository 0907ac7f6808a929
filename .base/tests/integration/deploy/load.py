"""A steady load of WebSocket clients that reconnect on close, counting what becomes of every call."""

import asyncio
import itertools
import json
import random
import threading
import time

import websockets

CALL_TIMEOUT = 10.0  # seconds an answer may take before the call counts as lost


def wait_until(condition, what, state=lambda: None, deadline=30.0):
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            raise TimeoutError(f"{what}: not within {deadline} s: {state()}")
        time.sleep(0.02)


class Caller:
    """One client: makes a call every `think` seconds, one at a time, and reconnects with
    exponential back-off and full jitter whenever its connection ends.

    Each call is counted once: answered; rejected (not connected, so never sent); or sent
    and unanswered (`unanswered`, with the close code the connection ended with)."""

    def __init__(self, name, url, tls, think, min_delay, max_delay):
        self.name, self.url, self.tls = name, url, tls
        self.think, self.min_delay, self.max_delay = think, min_delay, max_delay
        self.ws = None
        self.connected = asyncio.Event()
        self.connections = 0
        self.ends = []  # close code of each connection that ended while the load ran
        self.answered = self.rejected = 0
        self.answered_since_connect = 0
        self.unanswered = []  # (method, close code)
        self.wrong = []  # answers that do not match their call
        self.refused = {}  # connection attempts that failed, by error

    @property
    def sent(self):
        return self.answered + len(self.unanswered)

    def method(self, seq):
        """A name of its own for every call, so the API server's log tells which calls ran."""
        return f"echo.{self.name}n{seq}"

    def backoff(self, attempt):
        """As the client library waits before its attempt-th reconnect: full jitter over a
        window that doubles each attempt."""
        return random.uniform(self.min_delay, min(self.max_delay, self.min_delay * 2 ** attempt))

    async def keep_connected(self, stop):
        attempt = 0
        while not stop.is_set():
            if attempt:
                await asyncio.sleep(self.backoff(attempt))
            try:
                ws = await websockets.connect(self.url, ssl=self.tls, open_timeout=5, ping_interval=None,
                                              close_timeout=2)
            except (OSError, asyncio.TimeoutError, websockets.InvalidHandshake) as e:
                self.refused[repr(e)[:80]] = self.refused.get(repr(e)[:80], 0) + 1
                attempt += 1
                continue
            self.ws, self.connections, self.answered_since_connect = ws, self.connections + 1, 0
            self.connected.set()
            await ws.wait_closed()
            self.connected.clear()
            self.ws = None
            if not stop.is_set():
                self.ends.append(ws.close_code)
            attempt = 1

    async def call(self, seq):
        ws = self.ws
        method = self.method(seq)
        if ws is None or not ws.open:
            self.rejected += 1
            return
        try:
            await ws.send(json.dumps({"protocol": "jsonrpc", "id": seq,
                                      "body": {"method": method, "params": [str(seq)]}}))
        except websockets.ConnectionClosed:
            # The library refuses to send on a connection that is closing: nothing went out.
            self.rejected += 1
            return
        try:
            answer = json.loads(await asyncio.wait_for(ws.recv(), CALL_TIMEOUT))
        except (websockets.ConnectionClosed, asyncio.TimeoutError):
            await asyncio.wait({asyncio.ensure_future(ws.wait_closed())}, timeout=CALL_TIMEOUT)
            self.unanswered.append((method, ws.close_code))
            return
        if answer != {"protocol": "jsonrpc", "id": seq, "body": {"result": str(seq)}}:
            self.wrong.append((self.method(seq), answer))
        self.answered += 1
        self.answered_since_connect += 1

    async def make_calls(self, stop):
        await self.connected.wait()
        seq = 0
        while not stop.is_set():
            seq += 1
            await self.call(seq)
            await asyncio.sleep(self.think * random.uniform(0.5, 1.5))

    async def close(self):
        if self.ws is not None:
            await self.ws.close()


class Load:
    """`clients` Callers in a thread of their own, from start() to stop()."""

    started = itertools.count(1)

    def __init__(self, url, clients, tls=None, think=0.02, min_delay=0.02, max_delay=0.5):
        tag = next(Load.started)
        self.callers = [Caller(f"l{tag}c{n}", url, tls, think, min_delay, max_delay) for n in range(clients)]
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._ready = threading.Event()
        self._stop = None

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._main())

    async def _main(self):
        self._stop = asyncio.Event()
        self._ready.set()
        keepers = [asyncio.create_task(c.keep_connected(self._stop)) for c in self.callers]
        makers = [asyncio.create_task(c.make_calls(self._stop)) for c in self.callers]
        await self._stop.wait()
        await asyncio.wait(makers, timeout=CALL_TIMEOUT + 5)
        await asyncio.gather(*(c.close() for c in self.callers), return_exceptions=True)
        await asyncio.wait(keepers, timeout=5)
        for t in keepers + makers:
            t.cancel()

    def start(self):
        self._thread.start()
        self._ready.wait()
        return self

    def stop(self):
        """Stops making calls, waits for the last answers and closes every client."""
        if self._stop is not None and self._thread.is_alive():
            self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(CALL_TIMEOUT + 15)

    def wait_until(self, condition, what, deadline=30.0):
        wait_until(condition, what, self.totals, deadline)

    def all_connected(self, calls=1):
        """Every client connected and answered at least `calls` calls on its current connection."""
        return all(c.ws is not None and c.answered_since_connect >= calls for c in self.callers)

    def totals(self):
        cs = self.callers
        return {"sent": sum(c.sent for c in cs), "answered": sum(c.answered for c in cs),
                "rejected": sum(c.rejected for c in cs), "unanswered": sum(len(c.unanswered) for c in cs),
                "wrong": sum(len(c.wrong) for c in cs), "connections": sum(c.connections for c in cs),
                "ends": sum(len(c.ends) for c in cs),
                "refused": {k: sum(c.refused.get(k, 0) for c in cs) for k in {k for c in cs for k in c.refused}}}
