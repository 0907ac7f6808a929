"""The gateway when descriptors run out: connections and calls fail, the process goes on."""

import json
import resource
import socket
import time

import pytest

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
