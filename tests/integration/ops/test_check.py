"""tavrin-check and the gateway's own --version and --help."""

import json
import os
import re
import subprocess

import pytest

import gateway

CHECK = os.path.join(gateway.BUILD, "tavrin-check")
BASE = {"server": {"Ip": "127.0.0.1", "Port": 8080}, "gRpc": {"Ip": "127.0.0.1", "Port": 50051}}


def run(args, cwd, env=None):
    return subprocess.run(args, cwd=cwd, env=env or gateway.clean_env(), capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)


def write(tmp_path, config, name="config.json"):
    with open(tmp_path / name, "w") as f:
        f.write(config if isinstance(config, str) else json.dumps(config))


def test_check_prints_the_effective_configuration(tmp_path):
    write(tmp_path, {**BASE, "websocket": {"AllowedOrigins": ["https://a.example.com"]}})
    env = gateway.clean_env(CONFIGURATOR_ADMIN_PORT="9091", CONFIGURATOR_WEBSOCKET_DRAINTIMEOUT="7")
    res = run([CHECK], tmp_path, env)
    assert (res.returncode, res.stderr) == (0, "")
    cfg = json.loads(res.stdout)
    assert cfg["server"] == {"Ip": "127.0.0.1", "Port": 8080, "Tls": False}
    assert cfg["websocket"]["PongTimeout"] == 60  # defaults filled in
    assert cfg["websocket"]["DrainTimeout"] == 7  # variables applied
    assert cfg["websocket"]["AllowedOrigins"] == ["https://a.example.com"]
    assert cfg["admin"] == {"Ip": "127.0.0.1", "Port": 9091, "DebugPages": False}
    assert cfg["gRpc"]["Ip"] == "127.0.0.1" and cfg["gRpc"]["pool"]["MaxCapacity"] == 0
    # A list from a variable is a YAML sequence.
    env["CONFIGURATOR_WEBSOCKET_ALLOWEDORIGINS"] = '[https://b.example.com, "https://*.example.org"]'
    res = run([CHECK], tmp_path, env)
    assert res.returncode == 0, res.stderr
    assert json.loads(res.stdout)["websocket"]["AllowedOrigins"] == ["https://b.example.com", "https://*.example.org"]


@pytest.mark.parametrize("config, error", [
    ({**BASE, "server": {"Ip": "127.0.0.1", "Port": 70000}},
     "json: cannot decode number 70000 into server.Port of type uint16: out of range"),
    ({**BASE, "websocket": {"AllowedOrigins": "https://a.example.com"}},
     "json: cannot decode string into websocket.AllowedOrigins of type list"),
    ({"gRpc": BASE["gRpc"]}, "Ip is required, but blank"),
    ({**BASE, "log": {"Format": "logfmt"}}, 'log.Format: "logfmt" is not "text" or "json"'),
    ({**BASE, "tracing": {"OtlpEndpoint": "https://otel.example.com"}},
     'tracing.OtlpEndpoint: "https://otel.example.com" is not http://host[:port][/path] '
     "(https is not supported: export to a local collector)"),
    ({**BASE, "tracing": {"OtlpEndpoint": "http://127.0.0.1:99999"}},
     'tracing.OtlpEndpoint: "http://127.0.0.1:99999" is not http://host[:port][/path] '
     "(https is not supported: export to a local collector)"),
    ({**BASE, "tracing": {"SampleRatio": "1.5"}}, 'tracing.SampleRatio: "1.5" is not a number from 0 to 1'),
    ({**BASE, "tracing": {"SampleRatio": 1}},
     "json: cannot decode number into tracing.SampleRatio of type string"),
    ("{not json", None),
])
def test_check_gives_the_loaders_error_and_the_gateway_refuses_the_same(tmp_path, config, error):
    write(tmp_path, config)
    res = run([CHECK], tmp_path)
    assert res.returncode == 1 and res.stdout == ""
    if error is not None:
        assert res.stderr == error + "\n"
    else:
        assert res.stderr.strip()
    # The gateway does not say why: that is what the check is for.
    gw = run([gateway.GATEWAY], tmp_path)
    assert gw.returncode == 1 and "Config error" in gw.stderr and (error is None or error not in gw.stderr)


def test_check_warns_about_keys_no_setting_reads(tmp_path):
    write(tmp_path, {**BASE, "websocket": {"MaxMesageSize": 4096, "maxmessagesize": 2048},
                     "gRpc": {**BASE["gRpc"], "Pool": {"Size": 1}}, "extra": 1})
    res = run([CHECK], tmp_path)
    assert res.returncode == 0
    assert json.loads(res.stdout)["websocket"]["MaxMessageSize"] == 2048  # any letter case
    path = tmp_path / "config.json"
    assert res.stderr.splitlines() == [
        f"warning: {path}: gRpc.pool.Size: no setting reads this key",
        f"warning: {path}: websocket.MaxMesageSize: no setting reads this key",
        f"warning: {path}: extra: no setting reads this key",
    ]


def test_check_uses_the_example_file_and_the_variant_like_the_gateway(tmp_path):
    write(tmp_path, {**BASE, "server": {"Ip": "127.0.0.1", "Port": 1234}}, "config.example.json")
    res = run([CHECK], tmp_path)
    assert res.returncode == 0 and json.loads(res.stdout)["server"]["Port"] == 1234
    assert "using example file" in res.stderr
    write(tmp_path, BASE)
    write(tmp_path, {"server": {"Port": 4321}}, "config.production.json")
    res = run([CHECK], tmp_path, gateway.clean_env(CONFIGOR_ENV="production"))
    assert res.returncode == 0 and json.loads(res.stdout)["server"]["Port"] == 4321


@pytest.mark.parametrize("args, pattern", [
    (["--version"], r"^tavrin-gateway \d+\.\d+\.\d+( \(commit [0-9a-f]+\))?\n$"),
    (["--help"], r"^Usage: tavrin-gateway .*README"),
    (["ignored", "--version"], r"^tavrin-gateway \d"),
])
def test_gateway_version_and_help(tmp_path, args, pattern):
    # No configuration needed: these answer before anything is loaded.
    res = run([gateway.GATEWAY] + args, tmp_path)
    assert res.returncode == 0 and res.stderr == ""
    assert re.search(pattern, res.stdout, re.S), res.stdout
