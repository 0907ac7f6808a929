"""Helpers of the authentication tests: a gateway with an auth section, and what a client sees."""

import asyncio
import json
import os
import socket
import subprocess
import urllib.request

import websockets

import gateway
import ops

ISSUER = "https://issuer.test"
AUDIENCE = "tavrin"


def start(tmp_path, devserver, auth=None, grpc=None, admin=False, wait=True, **websocket):
    """A gateway with this auth section (and gRpc extras, websocket settings, admin port)."""
    port = gateway.free_port()
    cfg = gateway.gateway_config(port, devserver.port, **websocket)
    if auth is not None:
        cfg["auth"] = auth
    cfg["gRpc"].update(grpc or {})
    admin_port = None
    if admin:
        admin_port = gateway.free_port()
        while admin_port == port:
            admin_port = gateway.free_port()
        cfg["admin"] = {"Port": admin_port}
    p = gateway.start_gateway(str(tmp_path), cfg, wait=wait)
    if wait and admin:
        p.wait_line("Admin address: ")
        gateway.wait_for_port(admin_port, p.proc)
        p.admin = f"http://127.0.0.1:{admin_port}"
    return p


def jwt_auth(keys, **extra):
    return {"Mode": "jwt", "JwtKeyFiles": keys.files(), "JwtIssuer": ISSUER, "JwtAudience": AUDIENCE,
            **extra}


def status_of(p, extra="", target="/rpc"):
    """The HTTP status an upgrade with these extra header lines gets."""
    with socket.create_connection(("127.0.0.1", p.port), timeout=10) as s:
        s.sendall(ops.upgrade_request(p.port, extra).replace(b"GET /rpc ", f"GET {target} ".encode()))
        return ops.read_reply(s)


def bearer(token):
    return f"Authorization: Bearer {token}\r\n"


async def connect(url, headers=None):
    return await websockets.connect(url, extra_headers=headers or {}, open_timeout=gateway.DEADLINE)


async def call(ws, method, *params, id=1):
    await ws.send(ops.body(method, *params, id=id))
    return json.loads(await ws.recv())


async def closed_with(url, headers=None, send=None):
    """(code, reason) of the close that ends a connection the gateway refuses after the upgrade;
    `send` goes out at once, before the close may have come."""
    ws = await connect(url, headers)
    try:
        if send:
            await ws.send(send)
        await ws.recv()
    except websockets.ConnectionClosed as e:
        return e.code, e.reason
    raise AssertionError("the connection got a message instead of a close")


def metadata(answer):
    return json.loads(answer["body"]["result"])


def refused_counts(p):
    """tavrin_auth_refused_total by reason."""
    with urllib.request.urlopen(p.admin + "/metrics", timeout=10) as r:
        page = r.read().decode()
    out = {}
    for line in page.splitlines():
        if line.startswith("tavrin_auth_refused_total{"):
            reason = line.split('reason="')[1].split('"')[0]
            out[reason] = int(float(line.rsplit(" ", 1)[1]))
    return out


def metric(p, name):
    with urllib.request.urlopen(p.admin + "/metrics", timeout=10) as r:
        for line in r.read().decode().splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
    return None


def check(workdir, cfg):
    """tavrin-check's exit status and standard error in `workdir` with this configuration."""
    with open(os.path.join(workdir, "config.json"), "w") as f:
        json.dump(cfg, f)
    r = subprocess.run([os.path.join(gateway.BUILD, "tavrin-check")], cwd=workdir, env=gateway.clean_env(),
                       capture_output=True, text=True, timeout=gateway.DEADLINE)
    return r.returncode, r.stderr


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, gateway.DEADLINE))
