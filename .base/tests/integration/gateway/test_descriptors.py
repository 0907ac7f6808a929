"""The gateway when descriptors run out: connections and calls fail, the process goes on."""

import asyncio
import json
import resource
import socket
import time

import pytest
import websockets

import gateway
from test_calls import call

CLIENTS = 300
HANDSHAKE = (b"GET /rpc HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
             b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")


def masked_text(payload):
    key = b"\x01\x02\x03\x04"
    assert len(payload) < 126
    return bytes([0x81, 0x80 | len(payload)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def few_files():
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))


def test_out_of_descriptors_fails_connections_and_calls_not_the_process(tmp_path, devserver):
    if gateway.sanitized():
        pytest.skip("the sanitizer runtime itself fails without free descriptors")
    config = gateway.gateway_config(gateway.free_port(), devserver.port)
    p = gateway.start_gateway(str(tmp_path), config, preexec=few_files)
    try:
        socks = []
        message = masked_text(json.dumps({"protocol": "jsonrpc", "id": 1,
                                          "body": {"method": "echo.say", "params": ["x"]}}).encode())
        try:
            for _ in range(CLIENTS):
                try:
                    s = socket.create_connection(("127.0.0.1", p.port), timeout=5)
                    s.sendall(HANDSHAKE)
                except OSError:
                    break  # the backlog is full: enough
                socks.append(s)
            time.sleep(0.5)
            # Calls from the clients that got in: each needs a backend connection.
            for s in socks:
                try:
                    s.sendall(message)
                except OSError:
                    pass
            time.sleep(1)
            assert p.proc.poll() is None, p.stderr()
        finally:
            for s in socks:
                s.close()
        # Once descriptors are free again, calls go through.
        deadline = time.monotonic() + gateway.DEADLINE
        while True:
            try:
                answer = call(p.url, "echo.say", ["back"])
                # An error answer (body null) while the backend connection recovers: retry.
                if "result" in (answer["body"] or {}):
                    break
            except (OSError, TimeoutError):
                pass
            assert time.monotonic() < deadline, p.stderr()
            time.sleep(0.2)
        assert answer["body"]["result"] == "back"
        assert p.proc.poll() is None
        assert "terminate" not in p.stderr()
    finally:
        p.stop()


def test_backend_clients_that_cannot_connect_are_logged_at_most_once_a_second(tmp_path, devserver):
    if gateway.sanitized():
        pytest.skip("the sanitizer runtime itself fails without free descriptors")
    # The default pool dials a connection per overlapping call: too many for 256 descriptors.
    config = gateway.gateway_config(gateway.free_port(), devserver.port)
    p = gateway.start_gateway(str(tmp_path), config, preexec=lambda: resource.setrlimit(
        resource.RLIMIT_NOFILE, (256, 256)))

    async def overlapping(count):
        conns = []
        for _ in range(count):
            try:
                conns.append(await websockets.connect(p.url, open_timeout=5))
            except (OSError, asyncio.TimeoutError, websockets.InvalidHandshake):
                break  # the gateway is out of descriptors itself: enough
        for i, ws in enumerate(conns):
            await ws.send(json.dumps({"protocol": "jsonrpc", "id": i,
                                      "body": {"method": "delay.500", "params": ["x"]}}))
        answers = [json.loads(await ws.recv()) for ws in conns]
        for ws in conns:
            await ws.close()
        return answers

    try:
        started = time.monotonic()
        answers = asyncio.run(asyncio.wait_for(overlapping(150), gateway.DEADLINE))
        failed = sum(1 for a in answers
                     if a.get("error") and "Too many open files" in a["error"]["message"])
        assert failed > 0, "no call ran out of descriptors"
        # Those held back are told in the next line, a second after the one before.
        counted = lambda: sum(int(l.split("(")[1].split()[0])
                              for l in p.err_lines if "Client of GRPC could not connect (" in l)
        deadline = time.monotonic() + gateway.DEADLINE
        while counted() < failed:
            assert time.monotonic() < deadline, p.stderr()
            time.sleep(0.1)
        lines = [l for l in p.err_lines if "Client of GRPC could not connect (" in l]
        assert counted() == failed
        assert len(lines) <= 1 + (time.monotonic() - started), lines
        assert "Too many open files" in lines[0]
    finally:
        p.stop()
