"""Start-up of the gateway process: configuration sources, banner, log order, failures."""

import os
import re
import socket

import pytest

import gateway

PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def required_vars(port, backend_port):
    return {
        "CONFIGURATOR_SERVER_IP": "127.0.0.1",
        "CONFIGURATOR_SERVER_PORT": str(port),
        "CONFIGURATOR_GRPC_SERVERCONFIG_IP": "127.0.0.1",
        "CONFIGURATOR_GRPC_SERVERCONFIG_PORT": str(backend_port),
    }


def test_no_configuration_at_all(tmp_path):
    p = gateway.start_gateway(str(tmp_path), wait=False)
    assert p.wait() == 1
    assert p.stdout() == f"Failed to find configuration {tmp_path}/config.json\n"
    assert re.fullmatch(PREFIX + "Config error\n", p.stderr()), p.stderr()


def test_blank_required_value_is_a_config_error(tmp_path, devserver):
    p = gateway.start_gateway(str(tmp_path), {"server": {"Ip": "127.0.0.1", "Port": 1}}, wait=False)
    assert p.wait() == 1
    assert p.stderr().endswith("Config error\n") and "█" not in p.stderr()


@pytest.mark.parametrize("section, key, value", [
    ("gRpc", "Channels", 65),
    ("gRpc", "CallTimeoutMs", -1),
    ("gRpc", "ForwardHeaders", "Cookie"),
    ("gRpc", "ForwardHeaders", ["bad name"]),
    ("websocket", "ConcurrentCalls", 256),
])
def test_backend_call_setting_out_of_range_is_a_config_error(tmp_path, devserver, section, key, value):
    config = gateway.gateway_config(gateway.free_port(), devserver.port)
    config[section][key] = value
    p = gateway.start_gateway(str(tmp_path), config, wait=False)
    assert p.wait() == 1
    assert p.stderr().endswith("Config error\n") and "█" not in p.stderr()


def test_override_variables_alone(tmp_path, devserver):
    port = gateway.free_port()
    p = gateway.start_gateway(str(tmp_path), env=gateway.clean_env(**required_vars(port, devserver.port)))
    try:
        assert p.port == port
        p.wait_out_line("Failed to find configuration")  # read beside standard error, maybe later
        assert p.stdout() == f"Failed to find configuration {tmp_path}/config.json\n"
    finally:
        p.stop()


def test_example_file(tmp_path, devserver):
    port = gateway.free_port()
    example = gateway.gateway_config(port, devserver.port)
    p = gateway.start_gateway(str(tmp_path), files={"config.example.json": example})
    try:
        assert p.port == port
        p.wait_out_line("Failed to find configuration")
        assert p.stdout() == (f"Failed to find configuration {tmp_path}/config.json, "
                              f"using example file {tmp_path}/config.example.json\n")
    finally:
        p.stop()


def test_environment_variant_wins(tmp_path, devserver):
    base_port, staging_port = gateway.free_port(), gateway.free_port()
    files = {"config.staging.json": {"server": {"port": staging_port}}}
    p = gateway.start_gateway(str(tmp_path), gateway.gateway_config(base_port, devserver.port),
                              env=gateway.clean_env(CONFIGOR_ENV="staging"), files=files)
    try:
        assert p.port == staging_port
        assert p.stdout() == ""
    finally:
        p.stop()


def test_start_up_lines_in_order(tmp_path, devserver):
    port = gateway.free_port()
    config = gateway.gateway_config(port, devserver.port)
    config["server"]["Tls"] = True  # only shown; the gateway still serves plain HTTP
    p = gateway.start_gateway(str(tmp_path), config)
    try:
        err = p.stderr()
        banner = re.match(PREFIX + "\n\n((?:.*\n){7})\n", err)
        assert banner, err
        rows = banner.group(1).splitlines()
        assert len({len(r) for r in rows}) == 1 and set(rows[-1]) == {" "}
        assert set("".join(rows[:6])) <= set(" █═║╔╗╚╝")
        rest = err[banner.end():].splitlines()
        assert re.fullmatch(PREFIX + "Client of GRPC is created", rest[0])
        assert re.fullmatch(PREFIX + f"Address: 127.0.0.1:{port}, UseTLS: true", rest[1])
        assert len(rest) == 2
    finally:
        p.stop()


def test_port_in_use_ends_with_status_one(tmp_path, devserver):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        p = gateway.start_gateway(str(tmp_path), gateway.gateway_config(port, devserver.port), wait=False)
        assert p.wait() == 1
    lines = p.stderr().splitlines()
    assert "Client of GRPC is created" in lines[-3]
    assert f"Address: 127.0.0.1:{port}, UseTLS: false" in lines[-2]
    assert re.fullmatch(PREFIX + f"listen tcp 127.0.0.1:{port}: .+", lines[-1]), lines[-1]


def test_devserver_on_a_taken_port_fails(devserver):
    # A second server on the port of the first: gRPC's port reuse must not let it share.
    p = gateway.Process([gateway.DEVSERVER, "--listen", f"127.0.0.1:{devserver.port}", "--threads", "1"])
    try:
        assert p.wait() == 1
    finally:
        p.stop()
    assert "listening" not in p.stdout()
    assert f"tavrin-devserver: cannot listen on 127.0.0.1:{devserver.port}" in p.stderr()
