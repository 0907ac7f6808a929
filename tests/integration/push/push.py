"""Helpers of the push tests: a gateway with the push API on, HTTP calls to it, client ids."""

import asyncio
import http.client
import json
import os

import gateway

KEY = "test-push-key-0123456789"


def run(coro, deadline=gateway.DEADLINE):
    return asyncio.run(asyncio.wait_for(coro, deadline))


def start(tmp_path, devserver, push=None, grpc=None, preexec=None, sections=None, **websocket):
    """A gateway with the push API on its admin listener; client ids reach the backend.
    `sections`: further configuration sections ({"topics": {...}})."""
    key_file = os.path.join(str(tmp_path), "push.key")
    with open(key_file, "w") as f:
        f.write(KEY + "\n")
    port, admin = gateway.free_port(), gateway.free_port()
    cfg = gateway.gateway_config(port, devserver.port, **websocket)
    cfg["gRpc"].update({"ForwardHeaders": ["x-tavrin-client-id"], **(grpc or {})})
    cfg["admin"] = {"Port": admin}
    cfg["push"] = {"ApiKeyFile": key_file, **(push or {})}
    cfg.update(sections or {})
    p = gateway.start_gateway(str(tmp_path), cfg, preexec=preexec)
    p.wait_line("Admin address: ")
    gateway.wait_for_port(admin, p.proc)
    p.admin_port = admin
    return p


class Api:
    """One keep-alive HTTP connection to the admin listener."""

    def __init__(self, p, key=KEY):
        self.conn = http.client.HTTPConnection("127.0.0.1", p.admin_port, timeout=gateway.DEADLINE)
        self.key = key

    def request(self, method, path, body=None, key=None, headers=None):
        """(status, headers, body text)."""
        h = dict(headers or {})
        key = self.key if key is None else key
        if key:
            h["Authorization"] = "Bearer " + key
        if body is not None:
            h["Content-Type"] = "application/json"
            if not isinstance(body, (str, bytes)):
                body = json.dumps(body)
        self.conn.request(method, path, body=body, headers=h)
        r = self.conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read().decode()

    def push(self, client_id, body):
        return self.request("POST", f"/connections/{client_id}/messages", body)

    def close(self):
        self.conn.close()


def call_body(method, *params, id=1):
    return json.dumps({"protocol": "jsonrpc", "id": id, "body": {"method": method, "params": list(params)}})


async def client_id(ws):
    """The connection's id, as the backend sees it."""
    await ws.send(call_body("meta.x", id="meta"))
    answer = json.loads(await ws.recv())
    return json.loads(answer["body"]["result"])["x-tavrin-client-id"][0]


async def off_loop(f, *args):
    """A blocking call (HTTP) without stopping the clients' loop."""
    return await asyncio.get_running_loop().run_in_executor(None, f, *args)
