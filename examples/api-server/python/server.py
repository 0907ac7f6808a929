#!/usr/bin/python3
"""An example Tavrin API server on Debian's python3-grpcio.

It serves the one call the gateway makes, /TavrinApiServer/exec, with five targets:

  example.hello   [name]        answers "hello, <name>"
  example.fail    [name]        fails with INVALID_ARGUMENT and a google.rpc.BadRequest detail
                                when the name is empty, else answers like hello
  example.slow    [ms]          works for ms milliseconds, but stops as soon as the deadline
                                passes or the caller goes away, and says so on stdout
  example.whoami  []            answers with the caller's metadata as a JSON text
  example.authorize [client id, address, token]
                                the gateway's auth.Method (auth.Mode backend): the user id of
                                a token listed in --tokens FILE, else UNAUTHENTICATED (or
                                PERMISSION_DENIED for a user marked forbidden there)

and the standard health service grpc.health.v1.Health. The Python code for the messages is
generated at start from the .proto files, with Debian's protoc and grpc_python_plugin.
"""

import argparse
import hashlib
import hmac
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from concurrent import futures

import grpc

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "../../.."))
SCHEMA = os.path.join(ROOT, "src/server_grpc")
OWN_PROTOS = os.path.normpath(os.path.join(HERE, "../proto"))


def generate():
    """Compiles the schemas into a temporary folder and puts it on the import path."""
    out = tempfile.mkdtemp(prefix="tavrin-example-py-")
    subprocess.run(
        ["protoc", f"-I{SCHEMA}", f"-I{SCHEMA}/google/rpc", f"-I{OWN_PROTOS}",
         f"--python_out={out}", f"--grpc_python_out={out}",
         "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin",
         "server_grpc.proto", "status.proto", "error_details.proto", "health.proto"],
        check=True)
    sys.path.insert(0, out)


generate()
import error_details_pb2  # noqa: E402  (generated above)
import health_pb2  # noqa: E402
import health_pb2_grpc  # noqa: E402
import server_grpc_pb2  # noqa: E402
import server_grpc_pb2_grpc  # noqa: E402
import status_pb2  # noqa: E402


def say(*words):
    print(*words, flush=True)


def fail(context, code, message, *details):
    """Ends the call with a status whose details the gateway hands to the client (base64)."""
    status = status_pb2.Status(code=code.value[0], message=message)
    for detail in details:
        status.details.add().Pack(detail)
    context.set_trailing_metadata((("grpc-status-details-bin", status.SerializeToString()),))
    context.abort(code, message)


def hello(params, context):
    name = params[0] if params else "world"
    return f"hello, {name}"


def fail_without_name(params, context):
    if not params or not params[0]:
        violation = error_details_pb2.BadRequest.FieldViolation(field="params[0]",
                                                                description="a name is required")
        fail(context, grpc.StatusCode.INVALID_ARGUMENT, "name must not be empty",
             error_details_pb2.BadRequest(field_violations=[violation]))
    return hello(params, context)


def slow(params, context):
    try:
        ms = int(params[0]) if params else 1000
    except ValueError:
        fail(context, grpc.StatusCode.INVALID_ARGUMENT, "ms must be a whole number")
    # gRPC calls this when the call ends for any reason: the deadline (gRpc.CallTimeoutMs),
    # the client that went away (the gateway cancels its calls), or our own answer.
    ended = threading.Event()
    context.add_callback(ended.set)
    started = time.monotonic()
    say(f"example.slow: working for {ms} ms")
    # Never work past the deadline: nobody would read the answer.
    remaining = context.time_remaining()
    budget = ms / 1000 if remaining is None else min(ms / 1000, remaining)
    woken = ended.wait(budget)
    left = context.time_remaining()
    if woken or not context.is_active() or budget < ms / 1000:
        # The caller ends the call at its deadline, which it counts from a little earlier.
        why = "deadline exceeded" if left is not None and left <= 0.1 else "cancelled"
        say(f"example.slow: {why} after {round((time.monotonic() - started) * 1000)} ms")
        # The gateway has already answered its client; this status goes nowhere.
        fail(context, grpc.StatusCode.DEADLINE_EXCEEDED if why != "cancelled"
             else grpc.StatusCode.CANCELLED, why)
    return f"slept {ms} ms"


def whoami(params, context):
    # Metadata arrive only when the gateway's gRpc.ForwardHeaders lists at least one header.
    metadata = {}
    for key, value in context.invocation_metadata():
        metadata.setdefault(key, []).append(value)
    return json.dumps({
        "clientId": metadata.get("x-tavrin-client-id", [""])[0],
        "forwardedFor": metadata.get("x-forwarded-for", [""])[0],
        "userId": metadata.get("x-tavrin-user-id", [""])[0],
        "metadata": {k: v for k, v in metadata.items() if not k.startswith(("grpc-", ":"))},
    }, sort_keys=True, separators=(",", ":"))


def read_tokens(path):
    """The tokens of --tokens FILE: one "<user> <token>" a line, or "<user> <token> forbidden"
    for a known user who may not connect; blank lines and lines from "#" on are skipped."""
    entries = []
    if not path:
        return entries
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            if len(words) not in (2, 3) or words[2:] not in ([], ["forbidden"]):
                sys.exit(f'{path}:{n}: expected "<user> <token>" or "<user> <token> forbidden"')
            entries.append((words[0], digest(words[1]), len(words) == 3))
    return entries


def digest(text):
    # Tokens are compared as digests of equal length, in constant time.
    return hashlib.sha256(text.encode()).digest()


def authorizer(entries):
    def authorize(params, context):
        address = params[1] if len(params) > 1 else ""
        token = params[2] if len(params) > 2 else ""
        if not token:
            fail(context, grpc.StatusCode.UNAUTHENTICATED, "a token is required")
        given = digest(token)
        found = None
        for entry in entries:
            if hmac.compare_digest(entry[1], given):
                found = entry
        if found is None:
            fail(context, grpc.StatusCode.UNAUTHENTICATED, "unknown token")
        user, _, forbidden = found
        if forbidden:
            fail(context, grpc.StatusCode.PERMISSION_DENIED, f"{user} may not connect")
        # Never the token itself.
        say(f"example.authorize: {user} from {address}")
        return user
    return authorize


TARGETS = {
    ("example", "hello"): hello,
    ("example", "fail"): fail_without_name,
    ("example", "slow"): slow,
    ("example", "whoami"): whoami,
}


class ApiServer(server_grpc_pb2_grpc.TavrinApiServerServicer):
    def __init__(self, targets):
        self.targets = targets

    def exec(self, request, context):
        target = self.targets.get((request.target, request.method))
        if target is None:
            fail(context, grpc.StatusCode.UNIMPLEMENTED,
                 f"no method {request.target}.{request.method}")
        return server_grpc_pb2.ServerOutput(result=target(list(request.params), context))


class Health(health_pb2_grpc.HealthServicer):
    """Serving for the whole server ("") and for the TavrinApiServer service."""

    SERVICES = ("", "TavrinApiServer")

    def Check(self, request, context):
        if request.service not in self.SERVICES:
            context.abort(grpc.StatusCode.NOT_FOUND, "unknown service")
        return health_pb2.HealthCheckResponse(status=health_pb2.HealthCheckResponse.SERVING)

    def Watch(self, request, context):
        known = request.service in self.SERVICES
        yield health_pb2.HealthCheckResponse(
            status=health_pb2.HealthCheckResponse.SERVING if known
            else health_pb2.HealthCheckResponse.SERVICE_UNKNOWN)
        # A real server sends a new status whenever it changes; this one never changes.
        ended = threading.Event()
        context.add_callback(ended.set)
        ended.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", default="127.0.0.1:50052",
                        help="host:port to serve on (port 0: any free port, printed at start)")
    parser.add_argument("--threads", type=int, default=16,
                        help="calls served at once (each slow call and each health watch holds one)")
    parser.add_argument("--tokens", metavar="FILE",
                        help='the tokens example.authorize accepts: "<user> <token>" a line '
                             '("<user> <token> forbidden": PERMISSION_DENIED)')
    args = parser.parse_args()
    targets = {**TARGETS, ("example", "authorize"): authorizer(read_tokens(args.tokens))}

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=args.threads))
    server_grpc_pb2_grpc.add_TavrinApiServerServicer_to_server(ApiServer(targets), server)
    health_pb2_grpc.add_HealthServicer_to_server(Health(), server)
    port = server.add_insecure_port(args.listen)
    if port == 0:
        sys.exit(f"cannot listen on {args.listen}")
    server.start()
    host = args.listen.rsplit(":", 1)[0]
    say(f"example API server (python) listening on {host}:{port}")
    try:
        server.wait_for_termination()
    except KeyboardInterrupt:
        server.stop(grace=1)


if __name__ == "__main__":
    main()
