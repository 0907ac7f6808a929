// Topics in the client: subscriptions, their offsets across reconnects, and what the
// application is told; first against stand-in gateways that script each answer, then against
// the real gateway, publishing through its admin API.
import assert from "node:assert/strict";
import { after, describe, test } from "node:test";
import WebSocket from "ws";

import { TavrinClient } from "../../../clients/js/tavrin.js";
import { client, fakeGateway, next, rejectsWith, until } from "./helpers.js";
import { restartGateway, startRedis, startTopicsGateway } from "./servers.js";

/** What a stand-in gateway sends: an answer to a topics request, or a publication. */
const answerTopic = (socket, id, fields) => socket.send(JSON.stringify({ protocol: "topics", id, ...fields }));
const publish = (socket, topic, offset, body = `m${offset}`) =>
  socket.send(JSON.stringify({ protocol: "topics", topic, offset, body }));

/** A stand-in gateway that records every request as [connection index, body] and lets `onRequest` answer. */
async function topicsGateway(t, onRequest) {
  const seen = [];
  const sockets = [];
  const url = await fakeGateway(t, (socket, index) => {
    sockets[index] = socket;
    socket.on("message", (data) => {
      const envelope = JSON.parse(data);
      seen.push([index, envelope.protocol, envelope.body]);
      onRequest(socket, envelope, index);
    });
  });
  return { url, seen, sockets };
}

/** Collects what onMessage gets as [offset, body]. */
function collector() {
  const got = [];
  const onMessage = (body, { topic, offset }) => got.push([topic, offset, body]);
  return { got, onMessage };
}

const ofType = (c, type) => c.events.filter((e) => e.type === type);

describe("topics with a stand-in gateway", () => {
  test("subscribe: the envelope, the answer, deliveries in order and each once", async (t) => {
    const { url, seen, sockets } = await topicsGateway(t, (socket, { id, body }) => {
      answerTopic(socket, id, { body: { topic: body.subscribe, offset: 4, recovered: true } });
    });
    const c = client(t, url);
    const { got, onMessage } = collector();
    const sub = c.subscribe("room.42", onMessage);
    assert.deepEqual(await sub.ready, { topic: "room.42", offset: 4, recovered: true });
    assert.deepEqual(seen, [[0, "topics", { subscribe: "room.42" }]]);
    const answered = ofType(c, "subscribed")[0];
    assert.deepEqual([answered.topic, answered.offset, answered.recovered], ["room.42", 4, true]);
    // At or below the last offset seen (the answer's 4 counts): dropped; after a gap, delivered.
    for (const offset of [3, 4, 5, 5, 6, 4, 8]) publish(sockets[0], "room.42", offset);
    publish(sockets[0], "room.42", 9, { nested: [1, null] });
    await until(() => got.length === 4, "four deliveries");
    assert.deepEqual(got, [
      ["room.42", 5, "m5"],
      ["room.42", 6, "m6"],
      ["room.42", 8, "m8"],
      ["room.42", 9, { nested: [1, null] }],
    ]);
    // The jump from 6 to 8: 7 is lost, and the application is told before it gets 8.
    const lost = ofType(c, "recoveryfailed").map((e) => [e.topic, e.since, e.offset]);
    assert.deepEqual(lost, [["room.42", 6, 7]]);
    assert.equal(ofType(c, "error").length, 0);
  });

  test("made before the connection opens, sent with the since given", async (t) => {
    const { url, seen } = await topicsGateway(t, (socket, { id, body }) => {
      answerTopic(socket, id, { body: { topic: body.subscribe, offset: 20, recovered: true } });
    });
    const c = client(t, url);
    const sub = c.subscribe("a", () => {}, { since: 17 });
    assert.equal(c.state, "connecting");
    await sub.ready;
    assert.deepEqual(seen, [[0, "topics", { subscribe: "a", since: 17 }]]);
    for (const since of [-1, 1.5, "3", NaN, 2 ** 60]) {
      assert.throws(() => c.subscribe("b", () => {}, { since }), TypeError, String(since));
    }
    assert.throws(() => c.subscribe(42, () => {}), TypeError);
    assert.throws(() => c.subscribe("b"), TypeError);
  });

  // What the gateway answers the subscribe made again after a reconnect, and what the client makes of it.
  const RECOVERIES = [
    // name, the answer's offset and recovered, what it replays first, the event expected, the offsets delivered
    ["recovered: the missed ones, once each", 9, true, [7, 8, 9], null, [6, 7, 8, 9, 10]],
    ["a replay that repeats one already seen", 8, true, [6, 7, 8], null, [6, 7, 8, 9]],
    ["beyond the history", 30, false, [28, 29, 30], { since: 6, offset: 30 }, [6, 28, 29, 30, 31]],
    ["numbered anew (offset below since)", 2, true, [1, 2], { since: 6, offset: 2 }, [6, 3]],
  ];
  for (const [name, offset, recovered, replay, lost, delivered] of RECOVERIES) {
    test(`after a reconnect, subscribed again with since: ${name}`, async (t) => {
      const { url, seen, sockets } = await topicsGateway(t, (socket, { id, body }, index) => {
        if (index === 0) {
          answerTopic(socket, id, { body: { topic: "t", offset: 5, recovered: true } });
          publish(socket, "t", 6);
          return;
        }
        for (const o of replay) publish(socket, "t", o);
        answerTopic(socket, id, { body: { topic: "t", offset, recovered } });
      });
      const c = client(t, url);
      const { got, onMessage } = collector();
      const sub = c.subscribe("t", onMessage);
      await sub.ready;
      await until(() => got.length === 1, "the first delivery");
      sockets[0].terminate();
      await until(() => ofType(c, "subscribed").length === 2, "the second answer");
      assert.deepEqual(seen, [
        [0, "topics", { subscribe: "t" }],
        [1, "topics", { subscribe: "t", since: 6 }],
      ]);
      // The numbering goes on from the answer's offset, whatever it was.
      publish(sockets[1], "t", offset + 1);
      await until(() => got.length === delivered.length, `${delivered.length} deliveries`);
      assert.deepEqual(
        got.map(([, o]) => o),
        delivered,
      );
      const failed = ofType(c, "recoveryfailed").map((e) => ({ since: e.since, offset: e.offset, topic: e.topic }));
      assert.deepEqual(failed, lost ? [{ topic: "t", ...lost }] : []);
      const again = ofType(c, "subscribed")[1];
      assert.equal(again.recovered, !lost);
      // ready is the first answer only.
      assert.deepEqual(await sub.ready, { topic: "t", offset: 5, recovered: true });
    });
  }

  const REFUSALS = [
    [-32000, "the authorizer failed"],
    [-32602, "bad topic name"],
    [-32003, "refused"],
    [-32029, "too many topics"],
    [-32601, "protocol not found: topics"],
  ];
  test("a refused subscribe rejects ready, fires subscribefailed, and is not made again", async (t) => {
    for (const [code, message] of REFUSALS) {
      const { url, seen, sockets } = await topicsGateway(t, (socket, { id, protocol, body }) => {
        if (protocol === "topics") answerTopic(socket, id, { error: { code, message }, body: null });
        else socket.send(JSON.stringify({ protocol, id, body: { result: body.params[0] } }));
      });
      const c = client(t, url);
      const got = [];
      const sub = c.subscribe("x y", (body) => got.push(body));
      await rejectsWith(sub.ready, { code, message });
      const [failed] = ofType(c, "subscribefailed");
      assert.equal(failed.topic, "x y");
      assert.equal(failed.error.code, code);
      sub(); // ended already: nothing is sent
      sockets[0].terminate();
      await until(() => ofType(c, "open").length === 2, "the reconnect");
      assert.equal(await c.call("echo.x", ["after"]), "after");
      assert.deepEqual(
        seen.map(([index, protocol]) => [index, protocol]),
        [
          [0, "topics"],
          [1, "jsonrpc"],
        ],
        String(code),
      );
      assert.equal(ofType(c, "error").length, 0);
      c.close();
    }
  });

  test("a subscription taken before that fails with -32000 on a new connection is tried again", async (t) => {
    let failures = 2;
    const { url, seen, sockets } = await topicsGateway(t, (socket, { id, body }, index) => {
      if (index > 0 && failures-- > 0) {
        answerTopic(socket, id, { error: { code: -32000, message: "history unavailable" }, body: null });
      } else {
        answerTopic(socket, id, { body: { topic: body.subscribe, offset: body.since ?? 3, recovered: true } });
      }
    });
    const c = client(t, url);
    const { got, onMessage } = collector();
    await c.subscribe("t", onMessage).ready;
    sockets[0].terminate();
    await until(() => ofType(c, "subscribed").length === 2, "the subscribe that went through");
    const failed = ofType(c, "subscribefailed");
    assert.deepEqual(
      failed.map((e) => [e.topic, e.error.code, typeof e.retryInMs]),
      [
        ["t", -32000, "number"],
        ["t", -32000, "number"],
      ],
    );
    assert.deepEqual(
      seen.map(([index, , body]) => [index, body]),
      [
        [0, { subscribe: "t" }],
        [1, { subscribe: "t", since: 3 }],
        [1, { subscribe: "t", since: 3 }],
        [1, { subscribe: "t", since: 3 }],
      ],
    );
    publish(sockets[1], "t", 4);
    await until(() => got.length === 1, "the publication after");
    assert.deepEqual(got, [["t", 4, "m4"]]);
  });

  test("publications of topics nobody subscribed to here come as topic events", async (t) => {
    const { url, seen, sockets } = await topicsGateway(t, (socket, { id, body }) => {
      answerTopic(socket, id, { body: { topic: body.subscribe, offset: body.since ?? 0, recovered: true } });
    });
    const c = client(t, url);
    const { got, onMessage } = collector();
    await c.subscribe("mine", onMessage).ready;
    publish(sockets[0], "granted", 3, { a: 1 });
    publish(sockets[0], "granted", 3, "again");
    publish(sockets[0], "mine", 1);
    publish(sockets[0], "granted", 4);
    await until(() => ofType(c, "topic").length === 2 && got.length === 1, "the deliveries");
    assert.deepEqual(
      ofType(c, "topic").map((e) => e.detail),
      [
        { topic: "granted", offset: 3, body: { a: 1 } },
        { topic: "granted", offset: 4, body: "m4" },
      ],
    );
    // A new connection is subscribed anew by its token: its count starts again.
    sockets[0].terminate();
    await until(() => ofType(c, "subscribed").length === 2, "the new connection");
    publish(sockets[1], "granted", 2);
    await until(() => ofType(c, "topic").length === 3, "the delivery on the new connection");
    assert.equal(ofType(c, "topic")[2].detail.offset, 2);
    // Subscribed to here: it goes on from the last offset its events had.
    const taken = collector();
    await c.subscribe("granted", taken.onMessage).ready;
    assert.deepEqual(seen.at(-1), [1, "topics", { subscribe: "granted", since: 2 }]);
    publish(sockets[1], "granted", 2);
    publish(sockets[1], "granted", 3);
    await until(() => taken.got.length === 1, "the delivery to the subscriber");
    assert.deepEqual(taken.got, [["granted", 3, "m3"]]);
    assert.equal(ofType(c, "topic").length, 3);
  });

  test("unsubscribe: sent once the last subscriber leaves; what is still on its way is dropped", async (t) => {
    let unsubscribed = null;
    const { url, seen, sockets } = await topicsGateway(t, (socket, { id, body }) => {
      if (body.subscribe) answerTopic(socket, id, { body: { topic: body.subscribe, offset: 1, recovered: true } });
      else unsubscribed = () => answerTopic(socket, id, { body: { topic: body.unsubscribe } });
    });
    const c = client(t, url);
    const first = collector();
    const second = collector();
    const a = c.subscribe("t", first.onMessage);
    const b = c.subscribe("t", second.onMessage);
    assert.deepEqual(await b.ready, await a.ready);
    // A third subscriber after the answer gets it at once.
    const late = c.subscribe("t", () => {});
    assert.deepEqual(await late.ready, { topic: "t", offset: 1, recovered: true });
    late();
    publish(sockets[0], "t", 2);
    await until(() => second.got.length === 1, "a delivery to both");
    a();
    a(); // twice: nothing more happens
    publish(sockets[0], "t", 3);
    await until(() => second.got.length === 2, "a delivery to the one left");
    b();
    await until(() => unsubscribed !== null, "the unsubscribe");
    publish(sockets[0], "t", 4); // sent before the gateway took the unsubscribe
    unsubscribed();
    publish(sockets[0], "t", 5); // after it: the token's or the API server's
    await until(() => ofType(c, "topic").length === 1, "the topic event");
    assert.equal(ofType(c, "topic")[0].detail.offset, 5);
    assert.deepEqual(
      first.got.map(([, o]) => o),
      [2],
    );
    assert.deepEqual(
      second.got.map(([, o]) => o),
      [2, 3],
    );
    assert.deepEqual(
      seen.map(([, , body]) => body),
      [{ subscribe: "t" }, { unsubscribe: "t" }],
    );
  });

  test("a subscription ended while the connection is down is not made again", async (t) => {
    const { url, seen, sockets } = await topicsGateway(t, (socket, { id, body, protocol }) => {
      if (protocol === "topics") answerTopic(socket, id, { body: { topic: body.subscribe, offset: 0, recovered: true } });
      else socket.send(JSON.stringify({ protocol, id, body: { result: "ok" } }));
    });
    const c = client(t, url, { minDelayMs: 200, maxDelayMs: 200 });
    const gone = c.subscribe("gone", () => {});
    const kept = c.subscribe("kept", () => {});
    await Promise.all([gone.ready, kept.ready]);
    sockets[0].terminate();
    await next(c, "reconnecting");
    gone();
    const pending = c.subscribe("new", () => {});
    await pending.ready;
    const unanswered = c.subscribe("late", () => {});
    unanswered();
    await rejectsWith(unanswered.ready, { code: "unsubscribed" });
    await until(() => seen.length === 6, "every request");
    assert.deepEqual(
      seen.filter(([index]) => index === 1).map(([, , body]) => body),
      [{ subscribe: "kept", since: 0 }, { subscribe: "new" }, { subscribe: "late" }, { unsubscribe: "late" }],
    );
  });

  test("a listener that throws is an error event; the others still get the publication", async (t) => {
    const { url, sockets } = await topicsGateway(t, (socket, { id, body }) => {
      answerTopic(socket, id, { body: { topic: body.subscribe, offset: 0, recovered: true } });
    });
    const c = client(t, url);
    const { got, onMessage } = collector();
    await c.subscribe("t", () => {
      throw new Error("listener broke");
    }).ready;
    await c.subscribe("t", onMessage).ready;
    publish(sockets[0], "t", 1);
    await until(() => got.length === 1, "the delivery");
    assert.equal(ofType(c, "error")[0].error.message, "listener broke");
  });

  test("close() rejects the subscriptions not yet answered, and any made after", async (t) => {
    const { url } = await topicsGateway(t, () => {});
    const c = client(t, url);
    const sub = c.subscribe("t", () => {});
    await next(c, "open");
    c.close();
    await rejectsWith(sub.ready, { code: "closed" });
    await rejectsWith(c.subscribe("u", () => {}).ready, { code: "closed" });
  });

  test("an unanswered subscribe is made again on the next connection", async (t) => {
    const { url, seen, sockets } = await topicsGateway(t, (socket, { id, body }, index) => {
      if (index > 0) answerTopic(socket, id, { body: { topic: body.subscribe, offset: 3, recovered: true } });
    });
    const c = new TavrinClient(url, { WebSocket, minDelayMs: 10, maxDelayMs: 20 });
    t.after(() => c.close());
    const sub = c.subscribe("t", () => {});
    await until(() => seen.length === 1, "the first subscribe");
    sockets[0].terminate();
    assert.deepEqual(await sub.ready, { topic: "t", offset: 3, recovered: true });
    assert.deepEqual(seen, [
      [0, "topics", { subscribe: "t" }],
      [1, "topics", { subscribe: "t" }],
    ]);
  });
});

// The real gateway with topics on: publications go through its admin API, as an API server's would.
describe("topics through the real gateway", () => {
  const children = [];
  after(async () => {
    for (const child of children) await child.stop();
  });

  async function topicsGateway(topics, sections) {
    const pair = await startTopicsGateway(topics, sections);
    children.push(pair.gateway, pair.devserver);
    return pair.gateway;
  }

  /** A token function that lets the first connection through at once and each later one when released. */
  function heldReconnects() {
    const held = { asked: 0, release: null };
    held.token = async () => {
      if (held.asked++ === 0) return "first";
      await new Promise((resolve) => (held.release = resolve));
      return "again";
    };
    return held;
  }

  test("subscribe, receive in order, unsubscribe; a bad name is refused", async (t) => {
    const gw = await topicsGateway();
    const c = client(t, gw.url);
    const { got, onMessage } = collector();
    const sub = c.subscribe("room.42", onMessage);
    assert.deepEqual(await sub.ready, { topic: "room.42", offset: 0, recovered: true });
    const published = [];
    for (const body of [{ text: "hi" }, "two", [3], null]) published.push(await gw.publish("room.42", body));
    assert.deepEqual(published, [1, 2, 3, 4].map((offset) => ({ offset, connections: 1 })));
    await until(() => got.length === 4, "four publications");
    assert.deepEqual(got, [
      ["room.42", 1, { text: "hi" }],
      ["room.42", 2, "two"],
      ["room.42", 3, [3]],
      ["room.42", 4, null],
    ]);
    assert.equal((await gw.subscribers("room.42")).connections, 1);

    // Left: nothing more arrives, shown by a publication to another topic that comes after it.
    const marker = collector();
    await c.subscribe("marker", marker.onMessage).ready;
    sub();
    await until(async () => (await gw.subscribers("room.42")).connections === 0, "the unsubscribe");
    assert.deepEqual(await gw.publish("room.42", "after"), { offset: 5, connections: 0 });
    await gw.publish("marker", "m");
    await until(() => marker.got.length === 1, "the marker");
    assert.equal(got.length, 4);
    assert.equal(ofType(c, "topic").length, 0);

    const refused = c.subscribe("no spaces allowed", () => {});
    await rejectsWith(refused.ready, { code: -32602 });
    assert.equal(ofType(c, "subscribefailed")[0].error.code, -32602);
    assert.equal(ofType(c, "error").length, 0);
  });

  test("a topic the API server subscribed the connection to: topic events, then subscribe() takes it over", async (t) => {
    const gw = await topicsGateway();
    const c = client(t, gw.url);
    const [id] = JSON.parse(await c.call("meta.x"))["x-tavrin-client-id"];
    const granted = await gw.admin("PUT", `/connections/${id}/topics/granted.1`);
    assert.ok(granted.status < 300, `PUT answered ${granted.status}`);
    for (let i = 1; i <= 3; i++) await gw.publish("granted.1", i);
    await until(() => ofType(c, "topic").length === 3, "three topic events");
    assert.deepEqual(
      ofType(c, "topic").map((e) => e.detail),
      [1, 2, 3].map((n) => ({ topic: "granted.1", offset: n, body: n })),
    );
    const { got, onMessage } = collector();
    const answer = await c.subscribe("granted.1", onMessage).ready;
    assert.deepEqual(answer, { topic: "granted.1", offset: 3, recovered: true });
    await gw.publish("granted.1", 4);
    await until(() => got.length === 1, "the publication after");
    assert.deepEqual(got, [["granted.1", 4, 4]]);
    assert.equal(ofType(c, "topic").length, 3);
    assert.equal(ofType(c, "recoveryfailed").length, 0);
  });

  test("a topic the token grants: topic events, and once subscribe()d, recovered across reconnects", async (t) => {
    // No authorizer: the client may subscribe to what its token grants, and to nothing else.
    const auth = { Mode: "backend", Method: "auth.connect", TimeoutMs: 20000 };
    const gw = await topicsGateway({ AuthorizeMethod: "" }, { auth });
    const held = { asked: 0, release: null };
    const token = async () => {
      if (held.asked++ > 0) await new Promise((resolve) => (held.release = resolve));
      return "topics:ann:news";
    };
    const c = client(t, gw.url, { token });
    // The 101 goes out before the upgrade's topics are joined: wait for the membership.
    await until(async () => (await gw.subscribers("news")).connections === 1, "the upgrade's membership");
    await gw.publish("news", 1);
    await until(() => ofType(c, "topic").length === 1, "the granted topic's publication");
    assert.deepEqual(ofType(c, "topic")[0].detail, { topic: "news", offset: 1, body: 1 });
    await rejectsWith(c.subscribe("other", () => {}).ready, { code: -32003 });

    const { got, onMessage } = collector();
    assert.deepEqual(await c.subscribe("news", onMessage).ready, { topic: "news", offset: 1, recovered: true });
    await gw.publish("news", 2);
    await until(() => got.length === 1, "the subscriber's first publication");
    const [id] = (await gw.subscribers("news")).ids;
    await gw.admin("DELETE", `/connections/${id}`);
    await until(() => held.release !== null, "the reconnect waiting for its token");
    await gw.publish("news", 3);
    await gw.publish("news", 4);
    held.release();
    await until(() => ofType(c, "subscribed").length === 2, "the subscribe on the new connection");
    assert.equal(ofType(c, "subscribed")[1].recovered, true);
    await gw.publish("news", 5);
    await until(() => got.length === 4, "every publication");
    assert.deepEqual(
      got.map(([, offset]) => offset),
      [2, 3, 4, 5],
    );
    assert.equal(ofType(c, "topic").length, 1);
  });

  test("a client that stops reading misses publications: the jump fires recoveryfailed", async (t) => {
    const gw = await topicsGateway();
    const sockets = [];
    const c = client(t, gw.url, {
      WebSocket: class extends WebSocket {
        constructor(target) {
          super(target);
          sockets.push(this);
        }
      },
    });
    const { got, onMessage } = collector();
    await c.subscribe("big", onMessage).ready;
    // Not read (ws's own socket paused): 24 MB pass the kernel's buffers and the client's
    // push.QueueBytes, so the gateway drops deliveries for it.
    sockets[0]._socket.pause();
    const total = 400;
    const body = "x".repeat(60000);
    for (let i = 1; i <= total; i++) await gw.publish("big", body);
    sockets[0]._socket.resume();
    await gw.publish("big", "last");
    await until(() => got.at(-1)?.[1] === total + 1, "the last publication");
    const lost = ofType(c, "recoveryfailed").map((e) => [e.since, e.offset]);
    assert.ok(lost.length > 0, "nothing was dropped");
    // What came and what was reported lost make up every offset, each once, in order.
    const offsets = got.map(([, offset]) => offset);
    const seen = [...offsets];
    for (const [since, offset] of lost) {
      for (let o = since + 1; o <= offset; o++) seen.push(o);
    }
    seen.sort((x, y) => x - y);
    assert.deepEqual(
      seen,
      Array.from({ length: total + 1 }, (_, i) => i + 1),
    );
    assert.deepEqual(offsets, [...offsets].sort((x, y) => x - y));
    assert.equal(ofType(c, "open").length, 1);
  });

  test("a gateway of a Redis fleet restarts: the client comes back and recovers from the fleet's history", async (t) => {
    let redis;
    try {
      redis = await startRedis();
    } catch (err) {
      return t.skip(`redis-server cannot start: ${err.message.split("\n")[0]}`);
    }
    children.push(redis);
    const fleet = { push: { Redis: `127.0.0.1:${redis.port}` } };
    const first = await topicsGateway({}, fleet);
    const other = await topicsGateway({}, fleet);
    const c = client(t, first.url);
    const { got, onMessage } = collector();
    await c.subscribe("fleet.1", onMessage).ready;
    // Published through the other gateway: the fleet carries them to the client's.
    for (let i = 1; i <= 10; i++) await other.publish("fleet.1", i);
    await until(() => got.length === 10, "ten publications through the fleet");
    await first.stop();
    await until(() => ofType(c, "reconnecting").length > 0, "the client trying again");
    for (let i = 11; i <= 30; i++) await other.publish("fleet.1", i);
    children.push(await restartGateway(first));
    await until(() => ofType(c, "subscribed").length === 2, () => JSON.stringify(c.events.map((e) => [e.type, e.error?.message ?? e.code])));
    assert.equal(ofType(c, "subscribed")[1].recovered, true);
    await other.publish("fleet.1", 31);
    await until(() => got.length === 31, "every publication");
    assert.deepEqual(
      got.map(([, offset, body]) => [offset, body]),
      Array.from({ length: 31 }, (_, i) => [i + 1, i + 1]),
    );
    assert.equal(ofType(c, "recoveryfailed").length, 0);
  });

  // Gateways that refuse: what the client's ready and subscribefailed say.
  const REFUSING = [
    ["the authorizer refuses", { AuthorizeMethod: "error.PermissionDenied" }, -32003],
    ["the authorizer fails", { AuthorizeMethod: "error.Unavailable" }, -32000],
    ["a topic over MaxPerConnection", { MaxPerConnection: 1 }, -32029],
    ["topics off", { Enabled: false }, -32601],
  ];
  test("refusals of the real gateway end the subscription, and the connection goes on", async (t) => {
    for (const [name, topics, code] of REFUSING) {
      const gw = await topicsGateway(topics);
      const c = client(t, gw.url);
      if (topics.MaxPerConnection) await c.subscribe("first", () => {}).ready;
      await rejectsWith(c.subscribe("second", () => {}).ready, { code });
      const failed = ofType(c, "subscribefailed");
      assert.deepEqual(
        failed.map((e) => [e.topic, e.error.code]),
        [["second", code]],
        name,
      );
      assert.equal(await c.call("echo.x", ["still open"]), "still open", name);
      c.close();
    }
  });

  // How the connection is cut while publications go on.
  const CUTS = [
    ["the API server closes it (DELETE /connections/{id})", (gw, id) => gw.admin("DELETE", `/connections/${id}`)],
    ["its socket drops", (gw, id, sockets) => sockets.at(-1).terminate()],
  ];
  for (const [name, cut] of CUTS) {
    test(`${name}: the client comes back and gets every publication once, in order`, async (t) => {
      const gw = await topicsGateway();
      const held = heldReconnects();
      const sockets = [];
      const c = client(t, gw.url, {
        token: held.token,
        WebSocket: class extends WebSocket {
          constructor(target) {
            super(target);
            sockets.push(this);
          }
        },
      });
      const { got, onMessage } = collector();
      await c.subscribe("feed", onMessage).ready;
      const [id] = (await gw.subscribers("feed")).ids;
      const total = 300;
      for (let i = 1; i <= total; i++) {
        // Cut at 100, let the client back at 200: a hundred publications go out while it is away.
        if (i === 100) await cut(gw, id, sockets);
        if (i === 200) {
          await until(() => held.release !== null, "the reconnect waiting for its token");
          held.release();
        }
        await gw.publish("feed", { n: i });
      }
      await until(() => got.length >= total, `${total} publications`);
      assert.deepEqual(
        got.map(([, offset, body]) => [offset, body.n]),
        Array.from({ length: total }, (_, i) => [i + 1, i + 1]),
      );
      const answers = ofType(c, "subscribed");
      assert.ok(answers.length === 2, `${answers.length} answers`);
      assert.equal(answers[1].recovered, true);
      assert.ok(answers[1].offset >= 199, `answered at ${answers[1].offset}`);
      assert.equal(ofType(c, "recoveryfailed").length, 0);
      assert.equal(ofType(c, "open").length, 2);
    });
  }

  test("recovery beyond the history: recoveryfailed, and the client goes on from the newest", async (t) => {
    const gw = await topicsGateway({ HistorySize: 5 });
    const held = heldReconnects();
    const c = client(t, gw.url, { token: held.token });
    const { got, onMessage } = collector();
    const sub = c.subscribe("short", onMessage);
    await sub.ready;
    await gw.publish("short", 1);
    await until(() => got.length === 1, "the first publication");
    const [id] = (await gw.subscribers("short")).ids;
    await gw.admin("DELETE", `/connections/${id}`);
    await until(() => held.release !== null, "the reconnect waiting for its token");
    for (let i = 2; i <= 20; i++) await gw.publish("short", i);
    held.release();
    const lost = await next(c, "recoveryfailed");
    assert.deepEqual([lost.topic, lost.since, lost.offset], ["short", 1, 20]);
    const again = ofType(c, "subscribed").at(-1);
    assert.deepEqual([again.offset, again.recovered], [20, false]);
    await gw.publish("short", 21);
    await until(() => got.at(-1)[1] === 21, "the publication after the recovery");
    // What the history still held came, in order, each once; nothing at or below 1 again.
    const offsets = got.map(([, offset]) => offset);
    assert.deepEqual(offsets, [...new Set(offsets)].sort((a, b) => a - b));
    assert.equal(offsets[0], 1);
    assert.ok(offsets.length <= 7, `offsets ${offsets}`);
  });
});
