// The example API servers (Python and Node) behind a real gateway, called by the client library.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import WebSocket from "ws";

import { TavrinClient, TavrinError } from "../../../clients/js/tavrin.js";
import { Child, ROOT, startGateway, tempDir } from "./servers.js";

const DEADLINE_MS = 30000;
const CALL_TIMEOUT_MS = 1500;

const examples = [
  { name: "python", command: "/usr/bin/python3", script: "examples/api-server/python/server.py" },
  { name: "node", command: process.execPath, script: "examples/api-server/node/server.js" },
];

/** Resolves with the first match of `pattern` in the child's output from `from` on. */
async function waitForOutput(child, pattern, from = 0) {
  const end = Date.now() + DEADLINE_MS;
  for (;;) {
    const match = child.output.slice(from).match(pattern);
    if (match) return match;
    if (!child.running) throw new Error(`${child.command} exited:\n${child.output}`);
    if (Date.now() > end) throw new Error(`no ${pattern} in the output of ${child.command}:\n${child.output}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

async function startExample({ command, script }, extra = []) {
  const child = new Child(command, [path.join(ROOT, script), "--listen", "127.0.0.1:0", ...extra]);
  const [, port] = await waitForOutput(child, /listening on 127\.0\.0\.1:(\d+)/);
  child.port = Number(port);
  return child;
}

const rejection = async (promise) => {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  assert.fail("the call did not fail");
};

for (const example of examples) {
  describe(`the ${example.name} example`, { timeout: 120000 }, () => {
    let server, gateway, timed, client;

    before(async () => {
      server = await startExample(example);
      const grpc = { ForwardHeaders: ["User-Agent"] };
      // With one call at a time the gateway reads nothing while a call runs, so it would see a
      // client leave only after the answer; two let it see the close and cancel the call.
      gateway = await startGateway({ backendPort: server.port, grpc, websocket: { ConcurrentCalls: 2 } });
      timed = await startGateway({ backendPort: server.port, grpc: { ...grpc, CallTimeoutMs: CALL_TIMEOUT_MS } });
      client = new TavrinClient(gateway.url, { WebSocket, reconnect: false });
    });

    after(async () => {
      client?.close();
      await Promise.all([gateway?.stop(), timed?.stop()]);
      await server?.stop();
    });

    test("answers", async () => {
      assert.equal(await client.call("example.hello", ["ada"]), "hello, ada");
      assert.equal(await client.call("example.fail", ["ada"]), "hello, ada");
    });

    test("a failure carries its status and details to the client", async () => {
      const err = await rejection(client.call("example.fail", [""]));
      assert.ok(err instanceof TavrinError);
      assert.equal(err.code, -32000);
      assert.equal(err.message, "rpc error: code = InvalidArgument desc = name must not be empty");
      assert.equal(err.data.code, 3);
      assert.equal(err.data.message, "name must not be empty");
      assert.equal(err.data.details.length, 1);
      const [detail] = err.data.details;
      assert.equal(detail.type_url, "type.googleapis.com/google.rpc.BadRequest");
      // The packed google.rpc.BadRequest holds the field and its description.
      const packed = Buffer.from(detail.value, "base64").toString("latin1");
      assert.match(packed, /params\[0\]/);
      assert.match(packed, /a name is required/);
    });

    test("an unknown method is the server's own UNIMPLEMENTED", async () => {
      const err = await rejection(client.call("example.nope", []));
      assert.equal(err.data.code, 12);
      assert.match(err.message, /no method example\.nope/);
    });

    test("the caller's metadata reach the server", async () => {
      const who = JSON.parse(await client.call("example.whoami", []));
      assert.match(who.clientId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.equal(who.forwardedFor, "127.0.0.1");
      assert.deepEqual(who.metadata["x-tavrin-client-id"], [who.clientId]);
      assert.equal(who.userId, "");
    });

    test("its health service keeps it in rotation of a health-checking gateway", async () => {
      const checking = await startGateway({
        backendPort: server.port,
        grpc: { LoadBalancing: "round_robin", HealthCheck: true, HealthCheckService: "TavrinApiServer" },
      });
      const checked = new TavrinClient(checking.url, { WebSocket, reconnect: false });
      try {
        // A Watch that sent no SERVING would keep every call off the server.
        assert.equal(await checked.call("example.hello", ["health"]), "hello, health");
      } finally {
        checked.close();
        await checking.stop();
      }
    });

    test("a call within the deadline is answered", async () => {
      const fast = new TavrinClient(timed.url, { WebSocket, reconnect: false });
      try {
        assert.equal(await fast.call("example.slow", ["20"]), "slept 20 ms");
      } finally {
        fast.close();
      }
    });

    test("a deadline that expires: the client gets DeadlineExceeded, the server stops", async () => {
      const slowClient = new TavrinClient(timed.url, { WebSocket, reconnect: false });
      const from = server.output.length;
      try {
        const err = await rejection(slowClient.call("example.slow", ["60000"], { timeoutMs: 0 }));
        assert.equal(err.code, -32000);
        assert.equal(err.data.code, 4);
      } finally {
        slowClient.close();
      }
      await waitForOutput(server, /example\.slow: deadline exceeded after \d+ ms/, from);
    });

    test("a client that disconnects during a slow call: the server sees the cancellation", async () => {
      const leaving = new TavrinClient(gateway.url, { WebSocket, reconnect: false });
      const from = server.output.length;
      const call = leaving.call("example.slow", ["60000"], { timeoutMs: 0 }).catch((err) => err);
      await waitForOutput(server, /example\.slow: working for 60000 ms/, from);
      leaving.close();
      const err = await call;
      assert.ok(err instanceof TavrinError);
      assert.equal(err.code, "closed");
      await waitForOutput(server, /example\.slow: cancelled after \d+ ms/, from);
    });
  });
}


// The tokens file of the authorizer tests: ada may connect, bob is known but forbidden.
const TOKENS = {
  ada: "ada-7f3c9e1b5a2d4086",
  bob: "bob-0c8e2a6f4b1d3957",
};

/** The close code the gateway refuses `token` with (the client's unauthorized event). */
async function refusal(url, token) {
  const client = new TavrinClient(url, { WebSocket, reconnect: false, ...(token === undefined ? {} : { token }) });
  try {
    const refused = new Promise((resolve) => client.addEventListener("unauthorized", (e) => resolve(e.code)));
    const err = await rejection(client.call("example.hello", ["x"]));
    assert.equal(err.code, "unauthorized");
    return await refused;
  } finally {
    client.close();
  }
}

for (const example of examples) {
  describe(`the ${example.name} example as the gateway's authorizer`, { timeout: 120000 }, () => {
    let server, gateway;

    before(async () => {
      const dir = tempDir("tavrin-example-auth-");
      const file = path.join(dir, "tokens");
      fs.writeFileSync(file, `# user token [forbidden]\nada ${TOKENS.ada}\n\nbob ${TOKENS.bob} forbidden\n`);
      server = await startExample(example, ["--tokens", file]);
      gateway = await startGateway({
        backendPort: server.port,
        grpc: { ForwardHeaders: ["User-Agent"] },
        sections: { auth: { Mode: "backend", Method: "example.authorize" } },
      });
    });

    after(async () => {
      await gateway?.stop();
      await server?.stop();
    });

    test("a listed token connects as its user, and the server never prints the token", async () => {
      const client = new TavrinClient(gateway.url, { WebSocket, reconnect: false, token: TOKENS.ada });
      try {
        const who = JSON.parse(await client.call("example.whoami", []));
        assert.equal(who.userId, "ada");
      } finally {
        client.close();
      }
      await waitForOutput(server, /example\.authorize: ada from 127\.0\.0\.1/);
      assert.ok(!server.output.includes(TOKENS.ada), server.output);
    });

    for (const [name, token, code] of [
      ["no token", undefined, 4401],
      ["an unknown token", "not-a-listed-token", 4401],
      ["a forbidden user's token", TOKENS.bob, 4403],
    ]) {
      test(`${name} is refused with ${code}`, async () => {
        assert.equal(await refusal(gateway.url, token), code);
      });
    }
  });
}
