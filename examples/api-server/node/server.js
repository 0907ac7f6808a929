#!/usr/bin/env node
// An example Tavrin API server on @grpc/grpc-js. It serves the one call the gateway makes,
// /TavrinApiServer/exec, with five targets:
//
//   example.hello   [name]   answers "hello, <name>"
//   example.fail    [name]   fails with INVALID_ARGUMENT and a google.rpc.BadRequest detail when
//                            the name is empty, else answers like hello
//   example.slow    [ms]     works for ms milliseconds, but stops as soon as the deadline passes
//                            or the caller goes away, and says so on stdout
//   example.whoami  []       answers with the caller's metadata as a JSON text
//   example.authorize [client id, address, token]
//                            the gateway's auth.Method (auth.Mode backend): the user id of a
//                            token listed in --tokens FILE, else UNAUTHENTICATED (or
//                            PERMISSION_DENIED for a user marked forbidden there)
//
// and the standard health service grpc.health.v1.Health. The schemas are read at start from
// the .proto files with @grpc/proto-loader; protobufjs encodes the error details.
import grpc from "@grpc/grpc-js";
import protoLoader from "@grpc/proto-loader";
import protobuf from "protobufjs";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const here = path.dirname(fileURLToPath(import.meta.url));
const schema = path.resolve(here, "../../../src/server_grpc");
const ownProtos = path.resolve(here, "../proto");

const loaded = grpc.loadPackageDefinition(
  protoLoader.loadSync(["server_grpc.proto", "health.proto"], {
    includeDirs: [schema, ownProtos],
    arrays: true, // an empty params list arrives as [], not undefined
    enums: String,
  }),
);
const details = new protobuf.Root().loadSync(
  [path.join(schema, "google/rpc/status.proto"), path.join(ownProtos, "error_details.proto")],
  { keepCase: true },
);
const Status = details.lookupType("google.rpc.Status");
const BadRequest = details.lookupType("google.rpc.BadRequest");

const say = (text) => console.log(text);

/** A failed call's error: the gateway hands its details to the client (base64). */
function failure(code, message, ...packed) {
  const status = Status.encode(
    Status.create({
      code,
      message,
      details: packed.map(({ type, value }) => ({
        type_url: `type.googleapis.com/${type.fullName.slice(1)}`,
        value: type.encode(type.create(value)).finish(),
      })),
    }),
  ).finish();
  const metadata = new grpc.Metadata();
  metadata.set("grpc-status-details-bin", Buffer.from(status));
  return Object.assign(new Error(message), { code, details: message, metadata });
}

const hello = (params) => `hello, ${params[0] ?? "world"}`;

function failWithoutName(params) {
  if (!params[0]) {
    throw failure(grpc.status.INVALID_ARGUMENT, "name must not be empty", {
      type: BadRequest,
      value: { field_violations: [{ field: "params[0]", description: "a name is required" }] },
    });
  }
  return hello(params);
}

function slow(params, call) {
  const ms = Number(params[0] ?? 1000);
  if (!Number.isInteger(ms) || ms < 0) throw failure(grpc.status.INVALID_ARGUMENT, "ms must be a whole number");
  const started = Date.now();
  say(`example.slow: working for ${ms} ms`);
  // A Date or a number of milliseconds; Infinity when the caller set no deadline.
  const left = Number(call.getDeadline()) - started;
  return new Promise((resolve, reject) => {
    const finish = (why) => {
      clearTimeout(timer);
      call.off("cancelled", cancelled);
      if (!why) return resolve(`slept ${ms} ms`);
      say(`example.slow: ${why} after ${Date.now() - started} ms`);
      // The gateway has already answered its client; this status goes nowhere.
      reject(failure(why === "cancelled" ? grpc.status.CANCELLED : grpc.status.DEADLINE_EXCEEDED, why));
    };
    // The gateway cancels the call of a client that went away; gRpc.CallTimeoutMs is the deadline.
    // The caller ends the call at its deadline, which it counts from a little earlier.
    const cancelled = () => finish(left - (Date.now() - started) <= 100 ? "deadline exceeded" : "cancelled");
    call.on("cancelled", cancelled);
    // Never work past the deadline: nobody would read the answer.
    const timer = setTimeout(() => finish(ms <= left ? null : "deadline exceeded"), Math.min(ms, left));
  });
}

function whoami(params, call) {
  // Metadata arrive only when the gateway's gRpc.ForwardHeaders lists at least one header.
  const metadata = call.metadata.getMap();
  const first = (key) => String(call.metadata.get(key)[0] ?? "");
  const forwarded = {};
  for (const key of Object.keys(metadata).sort()) {
    if (!key.startsWith("grpc-") && !key.startsWith(":")) forwarded[key] = call.metadata.get(key).map(String);
  }
  return JSON.stringify({
    clientId: first("x-tavrin-client-id"),
    forwardedFor: first("x-forwarded-for"),
    metadata: forwarded,
    userId: first("x-tavrin-user-id"),
  });
}

/**
 * The tokens of --tokens FILE: one "<user> <token>" a line, or "<user> <token> forbidden" for a
 * known user who may not connect; blank lines and lines from "#" on are skipped. Read at start.
 */
function readTokens(file) {
  if (!file) return [];
  const entries = [];
  for (const [n, line] of fs.readFileSync(file, "utf8").split("\n").entries()) {
    const words = line.replace(/#.*/, "").trim().split(/\s+/).filter(Boolean);
    if (words.length === 0) continue;
    if (words.length < 2 || words.length > 3 || (words[2] && words[2] !== "forbidden")) {
      throw new Error(`${file}:${n + 1}: expected "<user> <token>" or "<user> <token> forbidden"`);
    }
    entries.push({ user: words[0], token: digest(words[1]), forbidden: words.length === 3 });
  }
  return entries;
}

// Tokens are compared as digests of equal length, in constant time.
const digest = (text) => crypto.createHash("sha256").update(text).digest();

function authorizer(entries) {
  return (params) => {
    const [, address = "", token = ""] = params;
    if (!token) throw failure(grpc.status.UNAUTHENTICATED, "a token is required");
    const given = digest(token);
    let found = null;
    for (const entry of entries) if (crypto.timingSafeEqual(entry.token, given)) found = entry;
    if (!found) throw failure(grpc.status.UNAUTHENTICATED, "unknown token");
    if (found.forbidden) throw failure(grpc.status.PERMISSION_DENIED, `${found.user} may not connect`);
    // Never the token itself.
    say(`example.authorize: ${found.user} from ${address}`);
    return found.user;
  };
}

const { values } = parseArgs({
  options: { listen: { type: "string", default: "127.0.0.1:50052" }, tokens: { type: "string" } },
});
let tokens;
try {
  tokens = readTokens(values.tokens);
} catch (err) {
  console.error(err.message);
  process.exit(2);
}

const targets = {
  "example.authorize": authorizer(tokens),
  "example.hello": hello,
  "example.fail": failWithoutName,
  "example.slow": slow,
  "example.whoami": whoami,
};

async function exec(call, callback) {
  const { target, method, params } = call.request;
  const run = targets[`${target}.${method}`];
  try {
    if (!run) throw failure(grpc.status.UNIMPLEMENTED, `no method ${target}.${method}`);
    callback(null, { result: await run(params, call) });
  } catch (err) {
    callback(err);
  }
}

// Serving for the whole server ("") and for the TavrinApiServer service.
const services = new Set(["", "TavrinApiServer"]);
const health = {
  check(call, callback) {
    if (!services.has(call.request.service)) callback({ code: grpc.status.NOT_FOUND, details: "unknown service" });
    else callback(null, { status: "SERVING" });
  },
  watch(call) {
    // A real server writes a new status whenever it changes; this one never changes.
    call.write({ status: services.has(call.request.service) ? "SERVING" : "SERVICE_UNKNOWN" });
  },
};

const server = new grpc.Server();
server.addService(loaded.TavrinApiServer.service, { exec });
server.addService(loaded.grpc.health.v1.Health.service, health);
server.bindAsync(values.listen, grpc.ServerCredentials.createInsecure(), (err, port) => {
  if (err) {
    console.error(`cannot listen on ${values.listen}: ${err.message}`);
    process.exit(1);
  }
  say(`example API server (node) listening on ${values.listen.replace(/:\d+$/, "")}:${port}`);
});
for (const signal of ["SIGINT", "SIGTERM"]) process.once(signal, () => server.tryShutdown(() => process.exit(0)));
