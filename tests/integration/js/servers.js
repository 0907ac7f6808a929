// Starts the real gateway, the development API server and other helpers on free loopback ports.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const BUILD = process.env.TAVRIN_BUILD ?? path.join(ROOT, "build");
const DEADLINE_MS = 30000; // generous for a loaded 2-core machine with sanitizers

// Ports are reserved by a helper that holds each one in a bound socket that never listens,
// until this process ends: nobody else can take the port meanwhile (the gateway binds it
// with SO_REUSEADDR), and connecting to it is refused until a gateway listens there. Node
// cannot bind without listening, hence the helper.
const RESERVE = `
import socket, sys
held = []
for _ in sys.stdin:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    held.append(s)
    print(s.getsockname()[1], flush=True)
`;
let reserver = null;
let reserving = Promise.resolve();

function reserverProcess() {
  if (!reserver) {
    const proc = spawn("/usr/bin/python3", ["-c", RESERVE], { stdio: ["pipe", "pipe", "inherit"] });
    proc.stdout.setEncoding("utf8");
    // Not what keeps the tests running: it ends with this process (its input closes).
    proc.unref();
    proc.stdin.unref();
    proc.stdout.unref();
    reserver = proc;
  }
  return reserver;
}

/** A loopback port that stays this process's: reserved, refusing connections, bindable by our servers. */
export function freePort() {
  const next = reserving.then(
    () =>
      new Promise((resolve, reject) => {
        const proc = reserverProcess();
        proc.stdout.ref();
        let text = "";
        // Taken off again once answered: a test file may reserve many ports.
        const onExit = (code) => reject(new Error(`the port reserver ended with ${code}`));
        const onData = (chunk) => {
          text += chunk;
          if (!text.includes("\n")) return;
          proc.stdout.off("data", onData);
          proc.off("exit", onExit);
          proc.stdout.unref();
          resolve(Number(text.trim()));
        };
        proc.stdout.on("data", onData);
        proc.once("exit", onExit);
        proc.stdin.write("\n");
      }),
  );
  reserving = next.catch(() => {});
  return next;
}

function connects(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** A child process stopped by its PID; its output is kept for failure messages. */
export class Child {
  constructor(command, args, options = {}) {
    this.command = path.basename(command);
    this.output = "";
    this.proc = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
    this.exited = new Promise((resolve) => this.proc.once("exit", (code, signal) => resolve({ code, signal })));
    this.spawnError = new Promise((resolve) => this.proc.once("error", resolve));
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      stream.setEncoding("utf8");
      stream.on("data", (text) => (this.output += text));
    }
  }

  get running() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }

  /** Waits until the output matches `pattern`; returns the match. */
  async waitForOutput(pattern) {
    const end = Date.now() + DEADLINE_MS;
    let failed = null;
    this.spawnError.then((err) => (failed = err));
    for (;;) {
      const m = this.output.match(pattern);
      if (m) return m;
      if (failed) throw new Error(`${this.command} could not start: ${failed.message}`);
      if (!this.running) throw new Error(`${this.command} exited before ${pattern}:\n${this.output}`);
      if (Date.now() > end) throw new Error(`${this.command}: no ${pattern} in:\n${this.output}`);
      await this.nextOutput();
    }
  }

  /** Resolves on the next output or exit, or after a moment, whichever comes first. */
  nextOutput() {
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        for (const s of [this.proc.stdout, this.proc.stderr]) s.off("data", done);
        this.proc.off("exit", done);
        resolve();
      };
      const timer = setTimeout(done, 200);
      for (const s of [this.proc.stdout, this.proc.stderr]) s.on("data", done);
      this.proc.once("exit", done);
    });
  }

  /** How many output lines `pattern` matches so far. */
  countOutput(pattern) {
    return this.output.split("\n").filter((line) => pattern.test(line)).length;
  }

  async waitForPort(port) {
    const end = Date.now() + DEADLINE_MS;
    let failed = null;
    this.spawnError.then((err) => (failed = err));
    while (Date.now() < end) {
      if (failed) throw new Error(`${this.command} could not start: ${failed.message}`);
      if (!this.running) throw new Error(`${this.command} exited before listening:\n${this.output}`);
      if (await connects(port)) return;
      await sleep(20);
    }
    throw new Error(`${this.command}: nothing listens on port ${port}:\n${this.output}`);
  }

  async stop() {
    if (this.running) {
      this.proc.kill("SIGTERM");
      const timer = setTimeout(() => this.running && this.proc.kill("SIGKILL"), 10000);
      await this.exited;
      clearTimeout(timer);
    }
  }
}

/**
 * The development API server on a port it picks and reports, logging its calls: each delay
 * call as it arrives too (see arrived()).
 */
export async function startDevserver() {
  const child = new Child(path.join(BUILD, "tavrin-devserver"), ["--listen", "127.0.0.1:0", "--threads", "2", "--log-calls"]);
  const line = await child.waitForOutput(/listening on \S+:(\d+)\n/);
  child.port = Number(line[1]);
  return child;
}

/** The environment without the loader's override variables of whoever runs the tests. */
function cleanEnv() {
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (!key.toUpperCase().startsWith("CONFIGURATOR") && !key.startsWith("CONFIGOR_")) env[key] = value;
  }
  return env;
}

/**
 * From now on, a function wait(n) that resolves once the devserver has seen n more calls of
 * `method` ("delay.500") arrive: the calls have reached the backend.
 */
export function arrivals(devserver, method) {
  const pattern = new RegExp(` exec ${method.replace(".", "\\.")} params=\\d+ peer=\\S+ waiting$`);
  const base = devserver.countOutput(pattern);
  return async (n) => {
    const end = Date.now() + DEADLINE_MS;
    while (devserver.countOutput(pattern) < base + n) {
      if (Date.now() > end) throw new Error(`${n} calls of ${method} did not arrive:\n${devserver.output}`);
      await devserver.nextOutput();
    }
  };
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

/**
 * Starts a gateway with its own config.json in `dir` (a new temporary folder unless given);
 * `port` reuses a port, as a restarted gateway does; `grpc` adds settings of the gRpc section,
 * `sections` whole sections (admin, push).
 */
export async function startGateway({ backendPort, websocket = {}, port, dir, grpc = {}, sections = {} } = {}) {
  port ??= await freePort();
  dir ??= tempDir("tavrin-js-");
  const config = {
    server: { Ip: "127.0.0.1", Port: port },
    websocket,
    gRpc: { Ip: "127.0.0.1", Port: backendPort, ...grpc },
    ...sections,
  };
  fs.writeFileSync(path.join(dir, "config.json"), JSON.stringify(config));
  const child = new Child(path.join(BUILD, "tavrin-gateway"), [], { cwd: dir, env: cleanEnv() });
  await child.waitForPort(port);
  Object.assign(child, { port, dir, url: `ws://127.0.0.1:${port}/rpc` });
  return child;
}

/** The gateway of `child` started again, with its folder and configuration; stop it too. */
export async function restartGateway(child) {
  const again = new Child(path.join(BUILD, "tavrin-gateway"), [], { cwd: child.dir, env: cleanEnv() });
  await again.waitForPort(child.port);
  Object.assign(again, { port: child.port, dir: child.dir, url: child.url });
  return again;
}

/** A redis-server of its own on a reserved loopback port, without persistence; stop it. */
export async function startRedis() {
  const port = await freePort();
  const dir = tempDir("tavrin-js-redis-");
  const args = ["--port", String(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", dir];
  const child = new Child("redis-server", args);
  await child.waitForPort(port);
  child.port = port;
  return child;
}

/**
 * A gateway with the push API on, and a development API server whose push.self target
 * pushes its params back to the calling connection through it; `topics` adds that section,
 * `sections` others (auth).
 * Stop both; `gateway.admin(method, path, body)` calls the push API.
 */
export async function startPushGateway({ websocket = {}, topics, sections = {} } = {}) {
  const dir = tempDir("tavrin-js-push-");
  const keyFile = path.join(dir, "push.key");
  fs.writeFileSync(keyFile, "js-test-push-key-0123456789\n");
  const admin = await freePort();
  const devPort = await freePort();
  const devserver = new Child(path.join(BUILD, "tavrin-devserver"), [
    "--listen", `127.0.0.1:${devPort}`, "--threads", "2",
    "--push-admin", `http://127.0.0.1:${admin}`, "--push-key-file", keyFile,
  ]);
  await devserver.waitForPort(devPort);
  const gateway = await startGateway({
    backendPort: devPort,
    websocket,
    dir,
    grpc: { ForwardHeaders: ["x-tavrin-client-id"] },
    sections: {
      ...sections,
      admin: { Port: admin },
      push: { ...sections.push, ApiKeyFile: keyFile },
      ...(topics ? { topics } : {}),
    },
  });
  await gateway.waitForPort(admin);
  const key = fs.readFileSync(keyFile, "utf8").trim();
  gateway.admin = (method, route, body) => adminRequest(admin, key, method, route, body);
  // Publishes to a topic as an API server would: { offset, connections }.
  gateway.publish = async (topic, body) =>
    okBody(await gateway.admin("POST", `/topics/${encodeURIComponent(topic)}/messages`, body));
  // The subscribers of a topic: { topic, connections, ids }.
  gateway.subscribers = async (topic) =>
    okBody(await gateway.admin("GET", `/topics/${encodeURIComponent(topic)}?connections=1`));
  return { devserver, gateway };
}

/** startPushGateway with topics on; clients may subscribe to any (the echo target allows). */
export function startTopicsGateway(topics = {}, sections = {}) {
  return startPushGateway({
    topics: { Enabled: true, AuthorizeMethod: "echo.allow", HistorySize: 1000, ...topics },
    sections,
  });
}

function okBody({ status, body }) {
  if (status !== 200) throw new Error(`the push API answered ${status}: ${JSON.stringify(body)}`);
  return body;
}

/** One request to the push API: resolves with { status, body } (the body parsed when JSON). */
async function adminRequest(port, key, method, route, body) {
  const headers = { Authorization: `Bearer ${key}` };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const response = await fetch(`http://127.0.0.1:${port}${route}`, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let parsed = text;
  try {
    parsed = JSON.parse(text);
  } catch {}
  return { status: response.status, body: parsed };
}
