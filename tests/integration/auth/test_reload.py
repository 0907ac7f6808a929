"""SIGHUP with websocket.ReloadOnHangup: key and certificate files read again, a bad one keeps the
set before it and says why, no connection dropped; without the setting SIGHUP ends the process."""

import json
import os
import shutil
import signal
import sys
import time

import pytest

import authgw
import gateway
import tokens

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "backend"))


def claims():
    return {"sub": "alice", "exp": int(time.time()) + 3600}


def token(keys, kind, kid="live"):
    return keys.token(kind, claims(), header={"kid": kid})


def hangup(p, line, count):
    """Sends SIGHUP and waits for the `count`th `line`."""
    p.proc.send_signal(signal.SIGHUP)
    return p.wait_line(line, count=count)


def test_key_files_are_read_again_and_a_bad_one_keeps_the_old(tmp_path, devserver, keys):
    live = str(tmp_path / "live.pem")
    shutil.copy(keys.public["p256"], live)
    p = authgw.start(tmp_path, devserver, {"Mode": "jwt", "JwtKeyFiles": [live], "RejectWith": "http"},
                     admin=True, ReloadOnHangup=True)
    try:
        p.wait_line("SIGHUP reads the key and certificate files again")
        assert authgw.status_of(p, authgw.bearer(token(keys, "p256")))[0] == 101

        async def open_client():
            return await authgw.connect(p.url, {"Authorization": "Bearer " + token(keys, "p256")})

        async def scenario():
            ws = await open_client()
            # Rotated: the file now holds another key.
            shutil.copy(keys.public["p384"], live)
            hangup(p, "auth.JwtKeyFiles: 1 keys read again", 1)
            assert authgw.status_of(p, authgw.bearer(token(keys, "p384")))[0] == 101
            assert authgw.status_of(p, authgw.bearer(token(keys, "p256")))[0] == 401
            # Broken: the keys before stay, and the log says why.
            with open(live, "w") as f:
                f.write("not a key")
            line = hangup(p, "auth.JwtKeyFiles: not reloaded, the ones before stay in use", 1)[0]
            assert "not a PEM public key" in line
            assert authgw.status_of(p, authgw.bearer(token(keys, "p384")))[0] == 101
            os.remove(live)
            line = hangup(p, "auth.JwtKeyFiles: not reloaded", 2)[1]
            assert "cannot be read" in line
            # The client opened before every reload still calls.
            answer = await authgw.call(ws, "echo.still", "here")
            await ws.close()
            return answer

        assert authgw.run(scenario())["body"] == {"result": "here"}
        assert authgw.metric(p, "tavrin_reload_failures_total") == 2
        assert p.proc.poll() is None
    finally:
        p.stop()


def test_a_remembered_token_is_checked_again_after_the_keys_change(tmp_path, devserver, keys):
    live = str(tmp_path / "live.pem")
    shutil.copy(keys.public["p256"], live)
    p = authgw.start(tmp_path, devserver, {"Mode": "jwt", "JwtKeyFiles": [live], "RejectWith": "http",
                                           "TokenCacheSize": 16, "LeewaySeconds": 0},
                     admin=True, ReloadOnHangup=True)
    try:
        p.wait_line("SIGHUP reads the key and certificate files again")
        remembered = token(keys, "p256")
        for _ in range(3):
            assert authgw.status_of(p, authgw.bearer(remembered))[0] == 101
        # A token that has expired is refused, remembered or not.
        expired = keys.token("p256", {"sub": "alice", "exp": int(time.time()) - 1}, header={"kid": "live"})
        assert authgw.status_of(p, authgw.bearer(expired))[0] == 401
        shutil.copy(keys.public["p384"], live)
        hangup(p, "auth.JwtKeyFiles: 1 keys read again", 1)
        # The key that verified it is gone: so is what it verified.
        assert authgw.status_of(p, authgw.bearer(remembered))[0] == 401
        assert authgw.refused_counts(p)["wrong_alg"] == 1
    finally:
        p.stop()


def test_without_the_setting_sighup_ends_the_process_as_before(tmp_path, devserver, keys):
    p = authgw.start(tmp_path, devserver, {"Mode": "jwt", "JwtKeyFiles": [keys.public["p256"]]})
    try:
        p.proc.send_signal(signal.SIGHUP)
        assert p.wait() == -signal.SIGHUP
        assert "SIGHUP" not in p.stderr()
    finally:
        p.stop()


def test_backend_tls_files_are_read_again_for_new_connections(tmp_path, devserver):
    import certs
    import fleet
    if fleet.openssl() is None:
        pytest.skip("no openssl command to make the test certificates")
    pki = certs.make(str(tmp_path))
    ca = str(tmp_path / "backend-ca.pem")
    shutil.copy(pki["ca"][0], ca)
    server = fleet.devserver("server", extra=["--tls-cert", pki["server"][0], "--tls-key", pki["server"][1]])
    config = gateway.gateway_config(gateway.free_port(), server.port, ReloadOnHangup=True)
    config["gRpc"].update({"Target": fleet.target([server]), "TlsCaFile": ca})
    gw = gateway.start_gateway(str(tmp_path), config)
    try:
        answers = fleet.run(fleet.calls(gw.url, fleet.request(1, "echo.x", "hi")))
        assert answers[0]["body"] == {"result": "hi"}
        with open(ca, "w") as f:
            f.write("garbage")
        gw.proc.send_signal(signal.SIGHUP)
        line = gw.wait_line("gRpc.TlsCaFile, TlsCertFile, TlsKeyFile: not reloaded")[0]
        assert "gRpc.TlsCaFile: " + ca in line
        # A CA that does not sign the server's certificate: new connections fail with it, the
        # one already made goes on.
        shutil.copy(pki["otherca"][0], ca)
        gw.proc.send_signal(signal.SIGHUP)
        gw.wait_line("gRpc TLS files read again")

        async def two():
            async with authgw.websockets.connect(gw.url) as a, authgw.websockets.connect(gw.url) as b:
                await a.send(fleet.request(1, "delay.1000", "kept"))
                server.wait_line("exec delay.1000")
                # The idle connection is busy with a's call: b's needs a new one.
                await b.send(fleet.request(2, "echo.x", "new"))
                return json.loads(await a.recv()), json.loads(await b.recv())

        kept, new = fleet.run(two())
        assert kept["body"] == {"result": "kept"}
        assert new["error"]["data"]["code"] == 14, new
        gw.wait_line("certificate not trusted by gRpc.TlsCaFile")
    finally:
        gw.stop()
        server.stop()
