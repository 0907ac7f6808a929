// The demo page in a real headless Chromium, through the real gateway and development API server.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { chromium } from "playwright-core";

import {
  BUILD,
  Child,
  ROOT,
  freePort,
  startDevserver,
  startGateway,
  startPushGateway,
  startTopicsGateway,
  tempDir,
} from "./servers.js";

const SCREENSHOT = path.join(BUILD, "js-demo.png");

function chromiumOnPath() {
  try {
    return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim() || null;
  } catch {
    return null;
  }
}

let browser = null;
let skipReason = null;
let profile;
let devserver;
let files;
const children = [];

before(async () => {
  const executablePath = chromiumOnPath();
  if (!executablePath) {
    skipReason = "Chromium cannot start: no chromium on PATH (scripts/setup installs it on Debian)";
    return;
  }
  profile = tempDir("tavrin-chromium-");
  try {
    // Nothing is downloaded: Debian's binary, a fresh profile, no background traffic.
    browser = await chromium.launchPersistentContext(profile, {
      executablePath,
      headless: true,
      args: [
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
      timeout: 60000,
    });
  } catch (err) {
    skipReason = `Chromium cannot start: ${err.message.split("\n")[0]}`;
    return;
  }
  devserver = await startDevserver();
  files = await startFileServer();
});

/** Serves clients/js on a loopback port of its own, as a web developer would. */
async function startFileServer() {
  const port = await freePort();
  const child = new Child("/usr/bin/python3", ["-m", "http.server", String(port), "--bind", "127.0.0.1"], {
    cwd: path.join(ROOT, "clients", "js"),
  });
  await child.waitForPort(port);
  child.origin = `http://127.0.0.1:${port}`;
  return child;
}

after(async () => {
  await browser?.close();
  for (const child of children) await child.stop();
  await files?.stop();
  await devserver?.stop();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
});

async function gateway(websocket = {}) {
  const child = await startGateway({ backendPort: devserver.port, websocket });
  children.push(child);
  return child;
}

/** Opens the demo page against `url`; page errors fail the test. */
async function openDemo(t, url, origin = files.origin) {
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(err.message));
  page.consoleTexts = [];
  page.on("console", (message) => page.consoleTexts.push(message.text()));
  t.after(async () => {
    await page.close();
    assert.deepEqual(problems, [], "errors on the page");
  });
  await page.goto(`${origin}/demo/index.html?url=${encodeURIComponent(url)}`);
  return page;
}

/** Makes a call through the page's controls and returns the log line of its answer. */
async function callThroughPage(page, n, method, params) {
  await page.fill("#method", method);
  await page.fill("#params", params);
  await page.click("#call");
  const answer = page.locator(`#log li:is(.result, .error)[data-call="${n}"]`);
  await answer.waitFor({ timeout: 15000 });
  return { kind: await answer.getAttribute("class"), text: await answer.innerText() };
}

describe("the demo page in Chromium", () => {
  test("calls made with the page's controls show their answers", async (t) => {
    if (skipReason) return t.skip(skipReason);
    const gw = await gateway();
    const page = await openDemo(t, gw.url);
    await page.locator('#state[data-state="open"]').waitFor({ timeout: 15000 });

    const cases = [
      ["echo.say", '["hello", "browser"]', "result", /← #1 "hello,browser"\s+\d+\.\d ms/],
      ["echo.say", "comma, separated ,text", "result", /"comma,separated,text"/],
      ["error.NotFound", '["no such user"]', "error", /-32000 rpc error: code = NotFound desc = no such user \(gRPC code 5\)/],
      ["nodot", "[]", "error", /-32601/],
      ["delay.150", '["after a while"]', "result", /"after a while"\s+(1[5-9]\d|[2-9]\d\d|\d{4,})\.\d ms/],
    ];
    for (const [i, [method, params, kind, expected]] of cases.entries()) {
      const answer = await callThroughPage(page, i + 1, method, params);
      assert.equal(answer.kind, kind, `${method}: ${answer.text}`);
      assert.match(answer.text, expected);
    }
    assert.match(await page.locator("#state").innerText(), /^open/);
    await page.screenshot({ path: SCREENSHOT, fullPage: true });
    t.diagnostic(`screenshot: ${SCREENSHOT}`);
  });

  test("the page shows what the API server pushes", async (t) => {
    if (skipReason) return t.skip(skipReason);
    const pair = await startPushGateway();
    children.push(pair.gateway, pair.devserver);
    const page = await openDemo(t, pair.gateway.url);
    await page.locator('#state[data-state="open"]').waitFor({ timeout: 15000 });
    const answer = await callThroughPage(page, 1, "push.self", '["from", "the <b>server</b>"]');
    assert.equal(answer.kind, "result", answer.text);
    const pushed = page.locator('#log li.push[data-push="1"]');
    await pushed.waitFor({ timeout: 15000 });
    // Shown as text, never as markup.
    assert.equal(await pushed.innerText(), '⇐ push #1 ["from","the <b>server</b>"]');
  });

  test("the page shows a gateway restart and calls again after it", async (t) => {
    if (skipReason) return t.skip(skipReason);
    const first = await gateway();
    const page = await openDemo(t, first.url);
    await page.locator('#state[data-state="open"]').waitFor({ timeout: 15000 });
    await first.stop();
    await page.locator('#state[data-state="reconnecting"]').waitFor({ timeout: 15000 });
    assert.match(await page.locator("#log li.event[data-code]").last().innerText(), /connection closed: 1006/);
    const again = await startGateway({ backendPort: devserver.port, port: first.port, dir: first.dir });
    children.push(again);
    await page.locator('#state[data-state="open"]').waitFor({ timeout: 15000 });
    const answer = await callThroughPage(page, 1, "echo.say", '["back"]');
    assert.equal(answer.kind, "result", answer.text);
    assert.match(answer.text, /"back"/);
  });

  test("a page from an origin the gateway does not allow cannot call", async (t) => {
    if (skipReason) return t.skip(skipReason);
    const other = await startFileServer();
    children.push(other);
    // Only the first file server's origin is allowed; the second one's port makes another origin.
    const gw = await gateway({ AllowedOrigins: [files.origin] });

    const allowed = await openDemo(t, gw.url);
    await allowed.locator('#state[data-state="open"]').waitFor({ timeout: 15000 });

    const refused = await openDemo(t, gw.url, other.origin);
    await refused.locator('#state[data-state="reconnecting"]').waitFor({ timeout: 15000 });
    await refused.fill("#timeout", "1000");
    const answer = await callThroughPage(refused, 1, "echo.say", '["never"]');
    assert.equal(answer.kind, "error", answer.text);
    assert.match(answer.text, /✗ #1 timeout/);
    assert.ok(
      refused.consoleTexts.some((text) => text.includes("503")),
      `no handshake refusal (503) in the console: ${JSON.stringify(refused.consoleTexts)}`,
    );
    await refused.screenshot({ path: path.join(BUILD, "js-demo-refused.png"), fullPage: true });
    // The allowed page still works beside it.
    assert.equal((await callThroughPage(allowed, 1, "echo.say", '["allowed"]')).kind, "result");
  });

  test("the page's token field: refused without a token, let in with one", async (t) => {
    if (skipReason) return t.skip(skipReason);
    // The development server's auth target lets "user:<id>" in as <id> and refuses the rest.
    const gw = await startGateway({
      backendPort: devserver.port,
      grpc: { ForwardHeaders: ["User-Agent"] },
      sections: { auth: { Mode: "backend", Method: "auth.check" } },
    });
    children.push(gw);
    const page = await openDemo(t, gw.url);
    await page.locator("#log li.error[data-refused]").waitFor({ timeout: 15000 });
    assert.match(await page.locator("#log li.error[data-refused]").innerText(), /refused by the gateway: 4401 unauthorized/);
    assert.match(await page.locator("#state").innerText(), /^closed \(refused 4401\)/);

    await page.fill("#token", "user:ada");
    await page.click("#connect");
    await page.locator('#state[data-state="open"]').waitFor({ timeout: 15000 });
    const answer = await callThroughPage(page, 1, "meta.x", "[]");
    assert.equal(answer.kind, "result", answer.text);
    assert.match(answer.text, /\\"x-tavrin-user-id\\":\[\\"ada\\"\]/);
    // The token went as the field gave it, and the page's own URL never held it.
    assert.ok(!page.url().includes("ada"), page.url());
  });

  async function topicsGateway(topics) {
    const pair = await startTopicsGateway(topics);
    children.push(pair.gateway, pair.devserver);
    return pair.gateway;
  }

  test("the page follows a topic through a dropped connection: every publication once, in order", async (t) => {
    if (skipReason) return t.skip(skipReason);
    const gw = await topicsGateway();
    const page = await openDemo(t, gw.url);
    await page.locator('#state[data-state="open"]').waitFor({ timeout: 15000 });
    await page.fill("#topic", "room.7");
    await page.click("#subscribe");
    await page.locator('#log li.event[data-subscribed="room.7"]').waitFor({ timeout: 15000 });
    for (let i = 1; i <= 10; i++) await gw.publish("room.7", { n: i, text: "<b>bold</b>" });
    await page.locator('#log li.topic[data-offset="10"]').waitFor({ timeout: 15000 });
    const [id] = (await gw.subscribers("room.7")).ids;
    assert.equal((await gw.admin("DELETE", `/connections/${id}`)).status, 204);
    for (let i = 11; i <= 40; i++) await gw.publish("room.7", { n: i, text: "<b>bold</b>" });
    await page.locator('#log li.topic[data-offset="40"]').waitFor({ timeout: 15000 });
    const offsets = await page.$$eval('#log li.topic[data-topic="room.7"]', (items) =>
      items.map((item) => Number(item.dataset.offset)),
    );
    assert.deepEqual(
      offsets,
      Array.from({ length: 40 }, (_, i) => i + 1),
    );
    assert.equal(await page.locator('#log li.event[data-subscribed="room.7"]').count(), 2);
    // Shown as text, never as markup.
    assert.equal(
      await page.locator('#log li.topic[data-offset="1"]').innerText(),
      '⇐ room.7 #1 {"n":1,"text":"<b>bold</b>"}',
    );
    await page.screenshot({ path: path.join(BUILD, "js-demo-topics.png"), fullPage: true });
    await page.click('#topics li[data-topic="room.7"] button');
    await page.locator('#log li.event[data-unsubscribed="room.7"]').waitFor({ timeout: 15000 });
    assert.equal(await page.locator("#topics li").count(), 0);
    // A refused subscribe is shown, and its chip goes.
    await page.fill("#topic", "no spaces");
    await page.click("#subscribe");
    const refused = page.locator('#log li.error[data-failed="no spaces"]');
    await refused.waitFor({ timeout: 15000 });
    assert.match(await refused.innerText(), /✗ subscribe no spaces: -32602 /);
    assert.equal(await page.locator("#topics li").count(), 0);
  });

  test("the client in Chromium: a recovery beyond the history fires recoveryfailed", async (t) => {
    if (skipReason) return t.skip(skipReason);
    const gw = await topicsGateway({ HistorySize: 3 });
    const page = await openDemo(t, gw.url);
    // A client of the test's own on the page, whose reconnects wait until the test lets them go.
    await page.evaluate(
      async ({ module, url }) => {
        const { TavrinClient } = await import(module);
        const seen = { got: [], lost: [], asked: 0, release: null };
        window.seen = seen;
        const token = async () => {
          if (seen.asked++ === 0) return "first";
          await new Promise((resolve) => (seen.release = resolve));
          return "again";
        };
        const client = new TavrinClient(url, { minDelayMs: 20, maxDelayMs: 100, token });
        client.addEventListener("recoveryfailed", (e) => seen.lost.push([e.topic, e.since, e.offset]));
        await client.subscribe("short", (body, { offset }) => seen.got.push([offset, body])).ready;
      },
      { module: `${files.origin}/tavrin.js`, url: gw.url },
    );
    await gw.publish("short", "one");
    await page.waitForFunction(() => window.seen.got.length === 1, null, { timeout: 15000 });
    const [id] = (await gw.subscribers("short")).ids;
    await gw.admin("DELETE", `/connections/${id}`);
    await page.waitForFunction(() => window.seen.release !== null, null, { timeout: 15000 });
    for (let i = 2; i <= 10; i++) await gw.publish("short", `m${i}`);
    await page.evaluate(() => window.seen.release());
    await page.waitForFunction(() => window.seen.lost.length === 1, null, { timeout: 15000 });
    await gw.publish("short", "after");
    await page.waitForFunction(() => window.seen.got.at(-1)[0] === 11, null, { timeout: 15000 });
    const seen = await page.evaluate(() => window.seen);
    assert.deepEqual(seen.lost, [["short", 1, 10]]);
    const offsets = seen.got.map(([offset]) => offset);
    assert.deepEqual(offsets, [...new Set(offsets)].sort((a, b) => a - b), `offsets ${offsets}`);
    assert.deepEqual(seen.got.at(-1), [11, "after"]);
  });
});
