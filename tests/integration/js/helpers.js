// What the client's tests share: recorded clients, waiting for events, stand-in gateways.
import assert from "node:assert/strict";
import WebSocket, { WebSocketServer } from "ws";

import { TavrinClient, TavrinError } from "../../../clients/js/tavrin.js";
import { sleep } from "./servers.js";

const CONNECTION_EVENTS = ["open", "close", "reconnecting", "error", "unauthorized"];
const TOPIC_EVENTS = ["topic", "subscribed", "recoveryfailed", "subscribefailed"];

/** A client whose events are recorded; closed after the test. */
export function client(t, url, options = {}) {
  const c = new TavrinClient(url, { WebSocket, minDelayMs: 20, maxDelayMs: 100, ...options });
  c.events = [];
  for (const type of [...CONNECTION_EVENTS, ...TOPIC_EVENTS]) {
    c.addEventListener(type, (event) => c.events.push(event));
  }
  t.after(() => c.close());
  return c;
}

export function next(target, type) {
  return new Promise((resolve) => target.addEventListener(type, resolve, { once: true }));
}

/** Waits until `check()` holds (it may be async), polling; fails after `ms`. */
export async function until(check, what, ms = 15000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${typeof what === "function" ? what() : what}`);
    await sleep(10);
  }
}

/** Rejects like `promise` must: a TavrinError with these fields. */
export async function rejectsWith(promise, fields) {
  const err = await promise.then(
    (value) => assert.fail(`resolved with ${JSON.stringify(value)}`),
    (e) => e,
  );
  assert.ok(err instanceof TavrinError, `not a TavrinError: ${err}`);
  for (const [key, value] of Object.entries(fields)) {
    if (value instanceof RegExp) assert.match(err[key], value, key);
    else assert.deepEqual(err[key], value, key);
  }
  return err;
}

/** A small WebSocket server of the test's own; `onConnection(socket, index)` plays the gateway. */
export async function fakeGateway(t, onConnection) {
  const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  await new Promise((resolve) => server.once("listening", resolve));
  let count = 0;
  server.on("connection", (socket) => onConnection(socket, count++));
  t.after(() => {
    for (const socket of server.clients) socket.terminate();
    server.close();
  });
  return `ws://127.0.0.1:${server.address().port}/rpc`;
}

export function answer(socket, id, fields) {
  socket.send(JSON.stringify({ protocol: "jsonrpc", id, ...fields }));
}
