// The client as it would be published: packed with `npm pack`, installed from the tarball
// into an empty project (no registry needed: it has no dependencies), and used from there.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";

import { ROOT, startDevserver, startGateway, tempDir } from "./servers.js";

const run = promisify(execFile);
const HERE = path.dirname(fileURLToPath(import.meta.url));
const CLIENT = path.join(ROOT, "clients/js");
const WS_MODULE = path.join(HERE, "node_modules/ws/wrapper.mjs");
const TSC = path.join(HERE, "node_modules/typescript/bin/tsc");

// npm with a cache of its own, offline: the test never reaches a registry.
const npm = (args, cwd, cache) =>
  run("npm", [...args, "--offline", "--no-audit", "--no-fund", "--cache", cache], { cwd, timeout: 120000 });

describe("the packed client", { timeout: 180000 }, () => {
  let work, tarball, app, devserver, gateway;

  before(async () => {
    work = tempDir("tavrin-js-pack-");
    const cache = path.join(work, "npm-cache");
    const { stdout } = await npm(["pack", "--json", "--pack-destination", work], CLIENT, cache);
    [tarball] = JSON.parse(stdout);
    app = path.join(work, "app");
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, "package.json"), JSON.stringify({ name: "app", private: true, type: "module" }));
    await npm(["install", path.join(work, tarball.filename)], app, cache);
    devserver = await startDevserver();
    gateway = await startGateway({ backendPort: devserver.port });
  });

  after(async () => {
    await gateway?.stop();
    await devserver?.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test("holds the module, its types, the README and package.json, nothing else", () => {
    const pkg = JSON.parse(fs.readFileSync(path.join(CLIENT, "package.json"), "utf8"));
    assert.equal(tarball.name, pkg.name);
    assert.equal(tarball.version, pkg.version);
    assert.deepEqual(tarball.files.map((f) => f.path).sort(), ["README.md", "package.json", "tavrin.d.ts", "tavrin.js"]);
    for (const key of ["name", "version", "exports", "types", "files", "engines", "license"]) {
      assert.ok(pkg[key] !== undefined, `package.json has no ${key}`);
    }
    assert.equal(pkg.license, "UNLICENSED");
  });

  test("an empty project imports it by name and calls the gateway with it", async () => {
    const script = path.join(app, "call.mjs");
    fs.writeFileSync(
      script,
      `import { TavrinClient, TavrinError } from "@tavrin/client";
const { default: WebSocket } = await import(process.env.WS_MODULE);
const client = new TavrinClient(process.env.URL, { WebSocket, reconnect: false });
const answer = await client.call("echo.say", ["from", "the tarball"]);
const failed = await client.call("error.NotFound", ["gone"]).catch((err) => err);
client.close();
let hidden;
try {
  await import("@tavrin/client/tavrin.js");
} catch (err) {
  hidden = err.code;
}
console.log(JSON.stringify({ answer, typed: failed instanceof TavrinError, grpc: failed.grpcCode, hidden }));
`,
    );
    const { stdout } = await run(process.execPath, [script], {
      cwd: app,
      env: { ...process.env, URL: gateway.url, WS_MODULE },
      timeout: 60000,
    });
    assert.deepEqual(JSON.parse(stdout), {
      answer: "from,the tarball",
      typed: true,
      grpc: 5,
      // Only the entry point is exported.
      hidden: "ERR_PACKAGE_PATH_NOT_EXPORTED",
    });
  });

  test("TypeScript finds its declarations through the package", async () => {
    fs.writeFileSync(
      path.join(app, "use.ts"),
      `import { TavrinClient, TavrinError } from "@tavrin/client";
const client: TavrinClient = new TavrinClient("ws://127.0.0.1:1/rpc", { reconnect: false });
const answer: Promise<string> = client.call("echo.say", ["a"]);
export const checks = [answer, TavrinError];
`,
    );
    const config = {
      compilerOptions: { strict: true, noEmit: true, target: "es2022", module: "nodenext", moduleResolution: "nodenext", lib: ["es2022", "dom"], types: [] },
      files: ["use.ts"],
    };
    fs.writeFileSync(path.join(app, "tsconfig.json"), JSON.stringify(config));
    await run(process.execPath, [TSC, "-p", path.join(app, "tsconfig.json")], { cwd: app, timeout: 120000 });
  });
});
