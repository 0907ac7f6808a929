"""log.Format json: every line the gateway writes is one JSON object carrying the message of the
plain line and the fields it is about."""

import asyncio
import base64
import hashlib
import hmac
import json
import re
import signal
import time

import websockets

import gateway
import ops

SECRET = b"0123456789abcdef0123456789abcdef-logs-secret"
PREFIX = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", re.M)
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
EPHEMERAL = re.compile(r"127\.0\.0\.1:\d+")


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(sub):
    head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    body = b64(json.dumps({"sub": sub, "exp": int(time.time()) + 3600}).encode())
    sig = hmac.new(SECRET, f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{b64(sig)}"


def run_gateway(tmp_path, devserver, ports, style):
    """Runs a gateway in the given log style through every line a test can provoke; its stderr."""
    port, admin = ports
    work = tmp_path / style
    work.mkdir()
    (work / "hs.secret").write_bytes(SECRET + b"\n")
    (work / "push.key").write_text("push-key-for-the-log-test\n")
    cfg = gateway.gateway_config(port, devserver.port, LogMessageBody=True, DrainTimeout=5)
    cfg["gRpc"].update({"Tls": True, "LoadBalancing": "pick_first"})
    cfg["admin"] = {"Port": admin}
    cfg["auth"] = {"Mode": "jwt", "JwtKeyFiles": ["hs.secret"]}
    cfg["push"] = {"ApiKeyFile": "push.key", "NodeName": "logs-node"}
    if style == "json":
        cfg["log"] = {"Format": "json"}
    p = gateway.start_gateway(str(work), cfg, wait=False)
    try:
        p.wait_line("Admin address: ")
        gateway.wait_for_port(port, p.proc)
        url = f"ws://127.0.0.1:{port}/rpc"
        auth = {"Authorization": "Bearer " + token("u1")}

        async def go():
            async with websockets.connect(url) as refused:
                try:
                    await refused.recv()
                except websockets.ConnectionClosed:
                    pass
            async with websockets.connect(url, extra_headers=auth) as ws:
                await ws.send(ops.body("echo.say", "hi"))
                assert json.loads(await ws.recv())["body"] == {"result": "hi"}
                await ws.send("{not json")
                assert json.loads(await ws.recv())["error"]["code"] == -32700
            stay = await websockets.connect(url, extra_headers=auth)
            p.wait_line("Client have been connected", count=2)
            # The first client's close is over on this side before the gateway has let it
            # go: the drain must find only the one that stays.
            p.wait_line("Client have been disconnected", count=1)
            p.proc.send_signal(signal.SIGTERM)
            try:
                await stay.recv()
            except websockets.ConnectionClosed:
                pass

        ops.run(go())
        assert p.wait(deadline=20) == 0
        return p.stderr()
    finally:
        p.stop()


def normal(message):
    """The message with what differs between two runs (identifiers, client ports) masked."""
    return EPHEMERAL.sub("127.0.0.1:N", UUID.sub("<id>", message))


def test_json_lines_carry_the_messages_of_the_text_lines(tmp_path, devserver):
    ports = (gateway.free_port(), gateway.free_port())
    text = run_gateway(tmp_path, devserver, ports, "text")
    structured = run_gateway(tmp_path, devserver, ports, "json")

    # A plain entry runs from its time prefix to the next one (the banner spans lines).
    chunks = PREFIX.split(text)
    assert chunks[0] == ""
    plain = [c[:-1] if c.endswith("\n") else c for c in chunks[1:]]

    entries = [json.loads(line) for line in structured.splitlines()]
    for e in entries:
        assert TIME.match(e["time"]), e
    messages = [e["msg"] for e in entries]
    assert sorted(map(normal, messages)) == sorted(map(normal, plain))

    by_msg = {}
    for e in entries:
        by_msg.setdefault(normal(e["msg"]), []).append(e)
    expected = [
        "Client of GRPC is created",
        "Push API on the admin listener, node logs-node",
        "Address: 127.0.0.1:N, UseTLS: false",
        "Admin address: 127.0.0.1:N",
        "Backend: 127.0.0.1:N, pick_first, clear text",
        "auth: client <id> from 127.0.0.1 refused: no_token",
        "Client have been connected",
        "Client have been disconnected",
        "Draining: 1 clients, at most 5 s",
        "Drained: 1 clients gone, 0 closed at the timeout",
    ]
    for message in expected:
        assert message in by_msg, (message, sorted(by_msg))
    assert any(m.startswith("warning: gRpc.Tls is true") for m in by_msg)
    assert any(m.startswith("&[123 34 ") for m in by_msg)
    assert any("TAVRIN" in m or "████" in m for m in messages)

    # The fields each line is about.
    (address,) = by_msg["Address: 127.0.0.1:N, UseTLS: false"]
    assert address["address"] == f"127.0.0.1:{ports[0]}"
    (admin,) = by_msg["Admin address: 127.0.0.1:N"]
    assert admin["address"] == f"127.0.0.1:{ports[1]}"
    (backend,) = by_msg["Backend: 127.0.0.1:N, pick_first, clear text"]
    assert backend["target"] == f"127.0.0.1:{devserver.port}"
    (refusal,) = by_msg["auth: client <id> from 127.0.0.1 refused: no_token"]
    assert UUID.fullmatch(refusal["client"]) and refusal["address"] == "127.0.0.1"
    assert refusal["error"] == "no_token"
    connected = by_msg["Client have been connected"]
    gone = by_msg["Client have been disconnected"]
    assert len(connected) == 2 and len(gone) == 2
    assert {e["client"] for e in connected} == {e["client"] for e in gone}
    assert all(e["address"].startswith("127.0.0.1:") for e in connected + gone)
    (decode,) = [e for e in entries if e["msg"].startswith("invalid JSON")]
    assert decode["code"] == -32700 and decode["error"] == decode["msg"]
    assert decode["client"] in {e["client"] for e in connected}
    (body,) = [e for e in entries if e["msg"].startswith("&[")]
    assert body["client"] == decode["client"]
