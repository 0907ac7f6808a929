// The client library in Node against the real gateway and development API server.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import WebSocket from "ws";

import { TavrinClient, TavrinError } from "../../../clients/js/tavrin.js";
import { answer, client, fakeGateway, next, rejectsWith, until } from "./helpers.js";
import { arrivals, freePort, sleep, startDevserver, startGateway, startPushGateway } from "./servers.js";

let devserver;
const children = [];

before(async () => {
  devserver = await startDevserver();
});

after(async () => {
  for (const child of children) await child.stop();
  await devserver?.stop();
});

async function gateway(options = {}) {
  const child = await startGateway({ backendPort: devserver.port, ...options });
  children.push(child);
  return child;
}

describe("results", () => {
  const cases = [
    ["echo joins the params", "echo.say", ["hello", "world"], "hello,world"],
    ["null params are empty texts", "echo.say", ["a", null, "b"], "a,,b"],
    ["escaped characters come back as sent", "echo.x", ["<a & b>\u2028é"], "<a & b>\u2028é"],
    ["an empty answer is the empty text", "empty.x", [], ""],
    ["no params", "echo.x", undefined, ""],
    ["a long result", "size.3000", [], "x".repeat(3000)],
  ];
  for (const binary of [false, true]) {
    test(binary ? "binary answers (UseBinaryMessage)" : "text answers", async (t) => {
      const gw = await gateway({ websocket: { UseBinaryMessage: binary } });
      const c = client(t, gw.url);
      for (const [name, method, params, expected] of cases) {
        assert.equal(await c.call(method, params), expected, name);
      }
      assert.deepEqual(JSON.parse(await c.call("any.thing.dropped", ["p"])), {
        target: "any",
        method: "thing",
        params: ["p"],
      });
      assert.equal(c.events.filter((e) => e.type === "open").length, 1, "one connection for every call");
    });
  }
});

describe("errors", () => {
  test("every error code of the gateway, on one connection that stays open", async (t) => {
    const gw = await gateway();
    const c = client(t, gw.url);
    // -32700: params that are not texts are a body the gateway cannot read.
    await rejectsWith(c.call("echo.x", [1, 2]), { code: -32700, grpcCode: undefined, data: undefined });
    await rejectsWith(c.call("nodot", []), { code: -32601, message: /target\.method/ });
    const notFound = await rejectsWith(c.call("error.NotFound", ["no such user"]), {
      code: -32000,
      message: "rpc error: code = NotFound desc = no such user",
      grpcCode: 5,
    });
    assert.deepEqual(notFound.data, { code: 5, message: "no such user" });
    const details = await rejectsWith(c.call("details.Aborted", ["why", "d1"]), { code: -32000, grpcCode: 10 });
    assert.deepEqual(details.data.details, [
      { type_url: "type.googleapis.com/google.protobuf.StringValue", value: "CgJkMQ==" },
    ]);
    assert.equal(await c.call("echo.x", ["still open"]), "still open");
    assert.deepEqual(
      c.events.map((e) => e.type),
      ["open"],
    );
  });

  test("a backend that cannot be reached is -32000 with grpcCode 14", async (t) => {
    const gw = await startGateway({ backendPort: await freePort() });
    children.push(gw);
    const c = client(t, gw.url);
    await rejectsWith(c.call("echo.x", ["x"]), { code: -32000, grpcCode: 14, message: /Unavailable/ });
  });

  // The gateway sends -32603 only when no backend client can be made or an answer cannot be
  // encoded, which neither its pool nor the JSON-RPC handler can be brought to from outside;
  // a broken envelope (-32700) is answered with id null, which the library never sends.
  test("-32603 and errors without an id, from a stand-in gateway", async (t) => {
    const url = await fakeGateway(t, (socket) => {
      socket.on("message", (data) => {
        const { id, body } = JSON.parse(data);
        if (body.method === "internal.x") {
          answer(socket, id, { error: { code: -32603, message: "no backend client" }, body: null });
        } else {
          const broken = { code: -32700, message: "Invalid value." };
          answer(socket, null, { error: broken, body: null });
          answer(socket, id, { body: { result: "after" } });
        }
      });
    });
    const c = client(t, url);
    await rejectsWith(c.call("internal.x"), { code: -32603, message: "no backend client", data: undefined });
    const unmatched = next(c, "error");
    assert.equal(await c.call("echo.x"), "after");
    const { error } = await unmatched;
    assert.ok(error instanceof TavrinError);
    assert.equal(error.code, -32700);
  });
});

describe("calls", () => {
  test("concurrent calls on one connection each get their own answer", async (t) => {
    const gw = await gateway();
    const c = client(t, gw.url);
    const calls = Array.from({ length: 40 }, (_, i) => c.call(`delay.${(i * 7) % 30}`, [`call ${i}`]));
    assert.deepEqual(
      await Promise.all(calls),
      calls.map((_, i) => `call ${i}`),
    );
  });

  test("a gateway with ConcurrentCalls answers out of order; each answer finds its call", async (t) => {
    const gw = await gateway({ websocket: { ConcurrentCalls: 4 } });
    const c = client(t, gw.url);
    const order = [];
    const calls = [
      ["delay.800", "slow"],
      ["delay.400", "middle"],
      ["echo.x", "fast"],
    ].map(([method, param]) => c.call(method, [param]).then((r) => (order.push(r), r)));
    assert.deepEqual(await Promise.all(calls), ["slow", "middle", "fast"]);
    assert.deepEqual(order, ["fast", "middle", "slow"]);
  });

  test("a call's traceparent and tracestate go in its envelope and on to the API server", async (t) => {
    const gw = await gateway({ sections: { tracing: { Enabled: true } } });
    const c = client(t, gw.url);
    const traceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
    const meta = JSON.parse(await c.call("meta.x", [], { traceparent, tracestate: "congo=t61rcWkgMzE" }));
    assert.match(meta.traceparent[0], /^00-4bf92f3577b34da6a3ce929d0e0e4736-[0-9a-f]{16}-01$/);
    assert.notEqual(meta.traceparent[0], traceparent);
    assert.deepEqual(meta.tracestate, ["congo=t61rcWkgMzE"]);
    // Without the option the envelope has no trace context: the gateway starts a trace.
    const plain = JSON.parse(await c.call("meta.x"));
    assert.doesNotMatch(plain.traceparent[0], /4bf92f3577b34da6a3ce929d0e0e4736/);
    assert.equal(plain.tracestate, undefined);
  });

  test("answers are matched by id, not by order", async (t) => {
    const seen = [];
    const url = await fakeGateway(t, (socket) => {
      socket.on("message", (data) => {
        seen.push(JSON.parse(data));
        if (seen.length < 5) return;
        for (const { id, body } of [...seen].reverse()) answer(socket, id, { body: { result: body.params[0] } });
      });
    });
    const c = client(t, url);
    const results = await Promise.all([0, 1, 2, 3, 4].map((i) => c.call("echo.x", [`r${i}`])));
    assert.deepEqual(results, ["r0", "r1", "r2", "r3", "r4"]);
    const ids = seen.map((m) => m.id);
    assert.equal(new Set(ids).size, 5, `ids ${ids}`);
    for (const m of seen) assert.equal(m.protocol, "jsonrpc");
  });

  test("a timed-out call is rejected and its late answer is dropped", async (t) => {
    const gw = await gateway();
    const c = client(t, gw.url, { callTimeoutMs: 150 });
    await rejectsWith(c.call("delay.600", ["late"]), { code: "timeout" });
    await rejectsWith(c.call("delay.600", ["late"], { timeoutMs: 50 }), { code: "timeout" });
    // The gateway answers one message at a time: this answer follows both late ones.
    assert.equal(await c.call("echo.x", ["next"], { timeoutMs: 5000 }), "next");
    assert.deepEqual(
      c.events.map((e) => e.type),
      ["open"],
    );
  });

  test("an abort signal rejects the call, before or after it is sent", async (t) => {
    const gw = await gateway();
    const c = client(t, gw.url);
    const controller = new AbortController();
    const arrived = arrivals(devserver, "delay.2000");
    const pending = c.call("delay.2000", ["x"], { signal: controller.signal });
    await arrived(1);
    controller.abort("user left");
    const err = await rejectsWith(pending, { code: "aborted" });
    assert.equal(err.cause, "user left");
    await rejectsWith(c.call("echo.x", ["x"], { signal: AbortSignal.abort() }), { code: "aborted" });
    assert.equal(await c.call("echo.x", ["after"]), "after");
  });

  test("close() rejects every pending call and ends the client", async (t) => {
    const gw = await gateway();
    const c = client(t, gw.url);
    await next(c, "open");
    const arrived = arrivals(devserver, "delay.2000");
    const pending = c.call("delay.2000", ["x"]);
    await arrived(1);
    c.close();
    await rejectsWith(pending, { code: "closed" });
    await rejectsWith(c.call("echo.x"), { code: "closed" });
    const closed = await next(c, "close");
    assert.equal(closed.code, 1000);
    await sleep(200);
    assert.equal(c.state, "closed");
    assert.equal(c.events.filter((e) => e.type === "reconnecting").length, 0);
  });
});

describe("disconnects and reconnects", () => {
  test("a restarted gateway: calls in flight are rejected, calls made meanwhile go out after", async (t) => {
    const first = await gateway();
    const c = client(t, first.url);
    assert.equal(await c.call("echo.x", ["before"]), "before");
    const arrived = arrivals(devserver, "delay.5000");
    const inFlight = rejectsWith(c.call("delay.5000", ["x"]), { code: "disconnected" });
    await arrived(1);
    await first.stop();
    await inFlight;
    const closed = c.events.find((e) => e.type === "close");
    assert.equal(closed.code, 1006);
    await until(() => c.events.filter((e) => e.type === "reconnecting").length >= 2, "a second reconnect attempt");
    const waiting = c.call("echo.x", ["made while down"]);
    // A new process on the same port, as a restart or a deploy gives.
    await gateway({ port: first.port, dir: first.dir });
    assert.equal(await waiting, "made while down");
    const types = c.events.map((e) => e.type);
    assert.equal(types.filter((x) => x === "open").length, 2);
    const attempts = c.events.filter((e) => e.type === "reconnecting").map((e) => e.attempt);
    assert.deepEqual(
      attempts,
      attempts.map((_, i) => i + 1),
    );
    assert.equal(c.state, "open");
  });

  test("a message over the gateway's limit closes with 1009 and the client reconnects", async (t) => {
    const gw = await gateway({ websocket: { MaxMessageSize: 512 } });
    const c = client(t, gw.url);
    await rejectsWith(c.call("echo.x", ["x".repeat(1000)]), { code: "disconnected", message: /1009/ });
    assert.equal(await c.call("echo.x", ["small"]), "small");
  });

  test("a draining gateway answers the call in flight, closes with 1001, and the client moves on", async (t) => {
    const first = await gateway({ websocket: { DrainTimeout: 10 } });
    const c = client(t, first.url);
    await next(c, "open");
    const arrived = arrivals(devserver, "delay.1500");
    const inFlight = c.call("delay.1500", ["finished"]);
    await arrived(1);
    first.proc.kill("SIGTERM");
    assert.equal(await inFlight, "finished");
    await until(() => c.events.some((e) => e.type === "close"), "the close");
    const closed = c.events.find((e) => e.type === "close");
    assert.deepEqual([closed.code, closed.reason], [1001, "going away"]);
    assert.equal((await first.exited).code, 0);
    const waiting = c.call("echo.x", ["next"]);
    await gateway({ port: first.port, dir: first.dir });
    assert.equal(await waiting, "next");
    assert.equal(c.events.filter((e) => e.type === "open").length, 2);
  });

  // A server that closes with 1001 while a call is still unanswered.
  test("1001 with a call unanswered and retryOnDrain off: it is rejected, the client comes back", async (t) => {
    const url = await fakeGateway(t, (socket, index) => {
      socket.on("message", (data) => {
        const { id, body } = JSON.parse(data);
        if (index === 0) socket.close(1001, "going away");
        else answer(socket, id, { body: { result: body.params[0] } });
      });
    });
    const c = client(t, url, { retryOnDrain: false });
    await rejectsWith(c.call("echo.x", ["first"]), { code: "disconnected", message: /1001 going away/ });
    const closed = c.events.find((e) => e.type === "close");
    assert.equal(closed.code, 1001);
    assert.equal(closed.reason, "going away");
    assert.equal(await c.call("echo.x", ["second"]), "second");
    assert.deepEqual(
      c.events.map((e) => e.type),
      ["open", "close", "reconnecting", "open"],
    );
  });

  // A draining gateway never ran what it left unanswered at its 1001.
  test("1001 with calls unanswered: each goes once more on the next connection, before later calls", async (t) => {
    const seen = [];
    const url = await fakeGateway(t, (socket, index) => {
      socket.on("message", (data) => {
        const { id, body } = JSON.parse(data);
        seen.push([index, id, body.params[0]]);
        if (index > 0) answer(socket, id, { body: { result: body.params[0] } });
        else if (seen.length === 2) socket.close(1001, "going away");
      });
    });
    const c = client(t, url);
    const first = c.call("echo.x", ["first"]);
    const second = c.call("echo.x", ["second"]);
    await until(() => c.events.some((e) => e.type === "reconnecting"), "the reconnect");
    const third = c.call("echo.x", ["third"]);
    assert.deepEqual(await Promise.all([first, second, third]), ["first", "second", "third"]);
    assert.deepEqual(seen, [
      [0, 1, "first"],
      [0, 2, "second"],
      [1, 1, "first"],
      [1, 2, "second"],
      [1, 3, "third"],
    ]);
    assert.deepEqual(
      c.events.map((e) => e.type),
      ["open", "close", "reconnecting", "open"],
    );
  });

  // How the first connection ends while the call is unanswered; `again`: later ones end so too.
  const CUTS = [
    ["a second 1001", {}, (socket) => socket.close(1001, "going away"), true, /1001 going away/, 2],
    ["1001 with reconnect: false", { reconnect: false }, (socket) => socket.close(1001, "bye"), false, /1001/, 1],
    ["1000 from the gateway", {}, (socket) => socket.close(1000, "done"), false, /1000 done/, 1],
    ["1011 from the gateway", {}, (socket) => socket.close(1011, "oops"), false, /1011 oops/, 1],
    ["a 4000 code", {}, (socket) => socket.close(4000, "app"), false, /4000 app/, 1],
    ["a vanished connection", {}, (socket) => socket.terminate(), false, /1006/, 1],
  ];
  for (const [name, options, cut, again, message, sends] of CUTS) {
    test(`a call cut by ${name} is rejected as disconnected`, async (t) => {
      let received = 0;
      const url = await fakeGateway(t, (socket, index) => {
        socket.on("message", (data) => {
          const { id, body } = JSON.parse(data);
          if (body.method === "echo.cut") received++;
          if (index === 0 || again) cut(socket);
          else answer(socket, id, { body: { result: body.params[0] } });
        });
      });
      const c = client(t, url, options);
      await rejectsWith(c.call("echo.cut", ["x"]), { code: "disconnected", message });
      assert.equal(received, sends);
      if (options.reconnect === false) return;
      if (again) {
        await until(() => c.events.filter((e) => e.type === "open").length === sends, "the last connection");
        return;
      }
      assert.equal(await c.call("echo.x", ["after"]), "after");
      assert.equal(received, sends);
    });
  }

  test("a real drain: the call in flight is answered, the ones queued behind it go to the successor", async (t) => {
    // ConcurrentCalls 1: the queued calls are not read while the slow one runs.
    const websocket = { DrainTimeout: 10, LogMessageBody: true };
    const first = await gateway({ websocket });
    const c = client(t, first.url);
    await next(c, "open");
    const calls = [c.call("delay.1000", ["in flight"]), c.call("echo.x", ["a"]), c.call("echo.x", ["b"])];
    await until(() => first.output.includes("&["), "the gateway reading the slow call");
    first.proc.kill("SIGTERM");
    await until(() => c.events.some((e) => e.type === "close"), "the close");
    const closed = c.events.find((e) => e.type === "close");
    assert.deepEqual([closed.code, closed.reason], [1001, "going away"]);
    assert.equal((await first.exited).code, 0);
    assert.equal(first.output.split("&[").length - 1, 1, "the queued calls ran on the draining gateway");
    await gateway({ port: first.port, dir: first.dir, websocket });
    assert.deepEqual(await Promise.all(calls), ["in flight", "a", "b"]);
  });

  test("reconnect: false ends the client at the first drop", async (t) => {
    const gw = await gateway();
    const c = client(t, gw.url, { reconnect: false });
    await next(c, "open");
    const arrived = arrivals(devserver, "delay.5000");
    const inFlight = rejectsWith(c.call("delay.5000", ["x"]), { code: "disconnected" });
    await arrived(1);
    await gw.stop();
    await inFlight;
    assert.equal(c.state, "closed");
    await rejectsWith(c.call("echo.x"), { code: "disconnected" });
    assert.equal(c.events.filter((e) => e.type === "reconnecting").length, 0);
  });

  test("back-off: attempts count up, each delay is inside its doubling window", async (t) => {
    const url = `ws://127.0.0.1:${await freePort()}/rpc`;
    const c = client(t, url, { minDelayMs: 10, maxDelayMs: 60 });
    await until(() => c.events.filter((e) => e.type === "reconnecting").length >= 6, "six attempts");
    const tries = c.events.filter((e) => e.type === "reconnecting");
    tries.forEach((e, i) => {
      assert.equal(e.attempt, i + 1);
      assert.ok(e.delayMs >= 10 && e.delayMs <= Math.min(60, 10 * 2 ** e.attempt), `attempt ${e.attempt}: ${e.delayMs}`);
    });
    assert.equal(c.events.filter((e) => e.type === "open").length, 0);
  });
});

describe("token", () => {
  // The devserver's auth target lets the token decide: "user:<id>" opens, "forbidden" is 4403,
  // anything else 4401.
  // The deadline leaves room for a first backend connection on a loaded machine.
  const backendAuth = { Mode: "backend", Method: "auth.connect", TimeoutMs: 20000 };

  async function userOf(c) {
    return JSON.parse(await c.call("meta.x"))["x-tavrin-user-id"];
  }

  test("a text token opens the connection as its user", async (t) => {
    const gw = await gateway({ sections: { auth: backendAuth } });
    const c = client(t, gw.url, { token: "user:ann" });
    assert.deepEqual(await userOf(c), ["ann"]);
  });

  for (const [token, code, reason] of [
    ["nope", 4401, "unauthorized"],
    ["forbidden", 4403, "forbidden"],
  ]) {
    test(`a refused text token (${code}) ends the client with an unauthorized event`, async (t) => {
      const gw = await gateway({ sections: { auth: backendAuth } });
      const c = client(t, gw.url, { token });
      const pending = rejectsWith(c.call("echo.x", ["never"]), { code: "unauthorized" });
      const event = await next(c, "unauthorized");
      assert.deepEqual([event.code, event.reason], [code, reason]);
      await pending;
      assert.equal(c.state, "closed");
      await rejectsWith(c.call("echo.x"), { code: "unauthorized" });
      assert.equal(c.events.filter((e) => e.type === "reconnecting").length, 0);
    });
  }

  test("a token function gets one more try with a new token", async (t) => {
    const gw = await gateway({ sections: { auth: backendAuth } });
    const given = ["stale", "user:bob"];
    let asked = 0;
    const c = client(t, gw.url, { token: async () => given[asked++] });
    // A call made at once waits through the refusal and runs on the connection that opens.
    assert.deepEqual(await userOf(c), ["bob"]);
    assert.equal(asked, 2);
    assert.equal(c.events.filter((e) => e.type === "unauthorized").length, 0);
  });

  test("a token function refused twice in a row ends the client", async (t) => {
    const gw = await gateway({ sections: { auth: backendAuth } });
    let asked = 0;
    const c = client(t, gw.url, { token: () => `bad-${++asked}` });
    const event = await next(c, "unauthorized");
    assert.equal(event.code, 4401);
    assert.equal(asked, 2);
    assert.equal(c.state, "closed");
  });

  test("the function is called before every reconnect; the token goes as access_token", async (t) => {
    const seen = [];
    const url = await fakeGateway(t, (socket, index) => {
      if (index === 0) socket.close(1001, "going away");
    });
    let asked = 0;
    const c = client(t, url, {
      token: () => `t${++asked}`,
      WebSocket: class extends WebSocket {
        constructor(target) {
          super(target);
          seen.push(new URL(target).searchParams.get("access_token"));
        }
      },
    });
    await until(() => c.events.filter((e) => e.type === "open").length === 2, "the reconnect");
    assert.deepEqual(seen, ["t1", "t2"]);
    // A text token is sent the same way; the URL's own query stays.
    const d = client(t, url + "?app=1", { token: "a b&c", WebSocket: class extends WebSocket {
      constructor(target) {
        super(target);
        seen.push(target);
      }
    } });
    await next(d, "open");
    assert.equal(seen[2], url + "?app=1&access_token=a+b%26c");
  });

  test("an expired token is replaced for good, however often", async (t) => {
    let opened = 0;
    const url = await fakeGateway(t, (socket, index) => {
      opened++;
      // The first two connections run a call, then their tokens run out.
      socket.on("message", (data) => {
        const { id } = JSON.parse(data);
        answer(socket, id, { body: { result: "ok" } });
        if (index < 2) socket.close(4401, "token expired");
      });
    });
    let asked = 0;
    const c = client(t, url, { token: () => `t${++asked}` });
    for (let i = 0; i < 3; i++) assert.equal(await c.call("echo.x", ["x"]), "ok");
    assert.equal(opened, 3);
    assert.equal(asked, 3);
    assert.equal(c.events.filter((e) => e.type === "unauthorized").length, 0);
  });

  test("a token that is neither text nor function is refused at once", () => {
    assert.throws(() => new TavrinClient("ws://127.0.0.1:1/rpc", { WebSocket, token: 42 }), TypeError);
  });
});

describe("pushes", () => {
  test("the API server's pushes arrive as push events, before the answer of the call that sent them", async (t) => {
    for (const binary of [false, true]) {
      const pair = await startPushGateway({ websocket: { UseBinaryMessage: binary } });
      children.push(pair.gateway, pair.devserver);
      const c = client(t, pair.gateway.url);
      const seen = [];
      c.addEventListener("push", (e) => seen.push(["push", e.detail.id, e.detail.body]));
      const first = await c.call("push.self", ["hello", "node"]);
      seen.push(["answer", first]);
      await c.call("push.self", ["again"]);
      assert.deepEqual(seen.slice(0, 2), [
        ["push", 1, ["hello", "node"]],
        ["answer", '{"connections":1}'],
      ]);
      await until(() => seen.length === 3, "the second push");
      assert.deepEqual(seen[2], ["push", 2, ["again"]]);
      // A push is not an answer: no call is settled and no error is raised by it.
      assert.equal(c.events.filter((e) => e.type === "error").length, 0);
      c.close();
    }
  });

  test("a push event is dispatched even when no call is pending", async (t) => {
    const url = await fakeGateway(t, (socket) => {
      socket.send(JSON.stringify({ protocol: "push", id: 1, body: { to: "you" } }));
      socket.send(JSON.stringify({ protocol: "push", id: 3, body: null }));
    });
    const c = client(t, url);
    const seen = [];
    c.addEventListener("push", (e) => seen.push([e.detail.id, e.detail.body]));
    await until(() => seen.length === 2, "two pushes");
    assert.deepEqual(seen, [[1, { to: "you" }], [3, null]]);
  });
});
