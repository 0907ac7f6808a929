"""TLS and mutual TLS to the API server: the certificate table, the log line once per cause,
gRpc.Tls alone, and files that fail the start."""

import json
import os
import subprocess

import pytest

import certs
import fleet
import gateway

CHECK = os.path.join(gateway.BUILD, "tavrin-check")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    if fleet.openssl() is None:
        pytest.skip("no openssl command to make the test certificates")
    return certs.make(str(tmp_path_factory.mktemp("pki")))


def tls_server(pki, cert, client_ca=None):
    extra = ["--tls-cert", pki[cert][0], "--tls-key", pki[cert][1]]
    if client_ca:
        extra += ["--tls-client-ca", pki[client_ca][0]]
    return fleet.devserver(cert, extra=extra)


def tls_settings(pki, ca, client=None, name=None):
    settings = {"TlsCaFile": pki[ca][0]}
    if client:
        settings.update(TlsCertFile=pki[client][0], TlsKeyFile=pki[client][1])
    if name:
        settings["TlsServerName"] = name
    return settings


def echo_calls(url, count):
    return fleet.run(fleet.calls(url, *[fleet.request(i, "echo.x", "hi") for i in range(count)]))


CASES = {
    # id: (server certificate, client CA the server requires, gateway's CA, client cert,
    #      TlsServerName, the cause logged or "ok")
    "right CA": ("server", None, "ca", None, None, "ok"),
    "wrong CA": ("server", None, "otherca", None, None,
                 "certificate not trusted by gRpc.TlsCaFile: unable to get local issuer certificate"),
    "wrong name": ("elsewhere", None, "ca", None, None,
                   "name mismatch: 127.0.0.1 is not a name of the server's certificate"),
    "expired": ("expired", None, "ca", None, None, "certificate expired: not after Jan  2 00:00:00 2020 GMT"),
    "TlsServerName mends the name": ("elsewhere", None, "ca", None, "api.internal", "ok"),
    "client certificate required, none": ("server", "ca", "ca", None, None, None),
    "client certificate valid": ("server", "ca", "ca", "client", None, "ok"),
    "client certificate from another CA": ("server", "ca", "ca", "stranger", None, None),
}


@pytest.mark.parametrize("channels", [0, 4])
@pytest.mark.parametrize("case", CASES.keys())
def test_tls_table(tmp_path, pki, case, channels):
    cert, client_ca, ca, client, name, outcome = CASES[case]
    server = tls_server(pki, cert, client_ca)
    gw = fleet.start_gateway(tmp_path, [server], Channels=channels, **tls_settings(pki, ca, client, name))
    try:
        assert gw.wait_line(", TLS (CA " + pki[ca][0])
        answers = echo_calls(gw.url, 5)
        if outcome == "ok":
            assert all(a.get("body") == {"result": "hi"} for a in answers), answers
            assert "Backend TLS failed" not in gw.stderr()
            return
        for a in answers:
            assert a["error"]["code"] == -32000 and a["error"]["data"]["code"] == 14, a
        if outcome is None:
            return  # the server refused us: its side knows why
        line = gw.wait_line("Backend TLS failed:")[0]
        assert line.rstrip().endswith(f"Backend TLS failed: ipv4:127.0.0.1:{server.port}: {outcome}"), line
        # Once per cause, not once per call.
        echo_calls(gw.url, 5)
        err = gw.stderr()
        assert err.count("Backend TLS failed") == 1, err
        assert err.count("grpc ERROR") <= 1, err
    finally:
        gw.stop()
        server.stop()


def test_tls_flag_alone_stays_clear_text_and_warns(tmp_path):
    server = fleet.devserver("plain")
    gw = fleet.start_gateway(tmp_path, [server], Tls=True)
    try:
        assert gw.wait_line("warning: gRpc.Tls is true but gRpc.TlsCaFile is empty: "
                            "the backend connection is not encrypted")
        assert all(a.get("body") == {"result": "hi"} for a in echo_calls(gw.url, 3))
    finally:
        gw.stop()
        server.stop()
    res = run_check(tmp_path)
    assert res.returncode == 0
    assert "warning: gRpc.Tls is true but gRpc.TlsCaFile is empty" in res.stderr


def run_check(cwd):
    return subprocess.run([CHECK], cwd=cwd, env=gateway.clean_env(), capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)


def test_bad_tls_files_fail_the_start_with_the_reason(tmp_path, pki):
    not_pem = tmp_path / "not.pem"
    not_pem.write_text("hello\n")
    missing = str(tmp_path / "missing.pem")
    cases = [
        ({"TlsCaFile": missing}, f"gRpc.TlsCaFile: {missing}: No such file or directory"),
        ({"TlsCaFile": str(not_pem)}, f"gRpc.TlsCaFile: {not_pem}: no valid PEM certificate in it"),
        ({"TlsCaFile": str(tmp_path)}, f"gRpc.TlsCaFile: {tmp_path}: Is a directory"),
        ({"TlsCaFile": pki["ca"][0], "TlsCertFile": str(not_pem), "TlsKeyFile": pki["client"][1]},
         f"gRpc.TlsCertFile: {not_pem}: no valid PEM certificate in it"),
        ({"TlsCaFile": pki["ca"][0], "TlsCertFile": pki["client"][0], "TlsKeyFile": pki["client"][0]},
         f"gRpc.TlsKeyFile: {pki['client'][0]}: no PEM private key in it (or one protected by a passphrase)"),
        ({"TlsCaFile": pki["ca"][0], "TlsCertFile": pki["client"][0], "TlsKeyFile": pki["server"][1]},
         f"gRpc.TlsKeyFile: {pki['server'][1]}: does not belong to the certificate of gRpc.TlsCertFile"),
    ]
    for grpc, reason in cases:
        config = gateway.gateway_config(gateway.free_port(), 1)
        config["gRpc"].update(grpc)
        with open(tmp_path / "config.json", "w") as f:
            json.dump(config, f)
        res = run_check(tmp_path)
        assert (res.returncode, res.stdout, res.stderr) == (1, "", reason + "\n"), grpc
        gw = gateway.start_gateway(str(tmp_path), wait=False)
        assert gw.wait() == 1
        assert gw.stderr().rstrip().endswith(reason), gw.stderr()
        assert "Address:" not in gw.stderr()
