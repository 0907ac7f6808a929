"""The HTTP server around the endpoint: 404s, redirects, keep-alive, header limits, listening."""

import socket

import pytest

from conftest import Server, connect, recv_all, recv_until


def request(server, raw):
    s = connect(server)
    s.sendall(raw)
    return recv_all(s)


def get(path):
    return f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()


@pytest.mark.parametrize("path", ["/", "/nothing", "/rpc/", "/RPC", "/rpcx"])
def test_unknown_paths_get_404(server, path):
    reply = request(server, get(path)).decode()
    head, body = reply.split("\r\n\r\n", 1)
    assert head.startswith("HTTP/1.1 404 Not Found\r\n")
    assert "Content-Type: text/plain; charset=utf-8" in head
    assert "X-Content-Type-Options: nosniff" in head
    assert body == "404 page not found\n"


@pytest.mark.parametrize("path,location", [
    ("//rpc", "/rpc"),
    ("/./rpc", "/rpc"),
    ("/a/../rpc", "/rpc"),
    ("/a/b/..", "/a"),
    ("/a//b/", "/a/b/"),
    ("/../../x?q=1&r=2", "/x?q=1&r=2"),
    ("/%2e%2e/rpc", "/rpc"),
])
def test_unclean_paths_redirect_to_clean_path(server, path, location):
    reply = request(server, get(path)).decode()
    assert reply.startswith("HTTP/1.1 301 Moved Permanently\r\n")
    assert f"\r\nLocation: {location}\r\n" in reply


def test_persistent_connection_serves_several_requests(server):
    s = connect(server)
    s.sendall(b"GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n")
    data = recv_until(s, b"found\n")
    data += recv_until(s, b"found\n") if data.count(b"404 page not found") < 2 else b""
    assert data.count(b"HTTP/1.1 404 Not Found") == 2
    s.sendall(get("/c"))
    assert b"404" in recv_all(s)


def test_header_limit_gets_431_and_close(server):
    s = connect(server)
    big = "X-Big: " + "a" * ((1 << 20) + 8192) + "\r\n"
    try:
        s.sendall(f"GET / HTTP/1.1\r\nHost: x\r\n{big}\r\n".encode())
    except (BrokenPipeError, ConnectionResetError):
        pass
    reply = recv_all(s)
    assert reply.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n")


def test_many_headers_up_to_the_limit_are_served(server):
    big = "".join(f"X-Big-{i}: " + "a" * 60000 + "\r\n" for i in range(17))
    reply = request(server, f"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{big}\r\n".encode())
    assert reply.startswith(b"HTTP/1.1 404 ")


def test_one_field_of_a_mebibyte_is_served(server):
    big = "X-Big: " + "a" * (1 << 20) + "\r\n"
    reply = request(server, f"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{big}\r\n".encode())
    assert reply.startswith(b"HTTP/1.1 404 ")


@pytest.mark.parametrize("raw", [
    b"NOT HTTP\r\n\r\n",
    b"GET / HTTP/9.9\r\nHost: x\r\n\r\n",
    b"GET / HTTP/1.1\r\nBad Header\r\n\r\n",
    b"GET / HTTP/1.1\r\n\r\n",  # no Host
])
def test_malformed_requests_get_400_and_close(server, raw):
    reply = request(server, raw)
    assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply


def test_route_that_throws_ends_only_its_connection(server):
    assert request(server, get("/throw")) == b""
    server.wait_log("^http: panic serving 127.0.0.1:[0-9]+: route threw$")
    assert request(server, get("/nothing")).startswith(b"HTTP/1.1 404 ")


def test_remote_address_and_host(server):
    reply = request(server, get("/remote")).decode()
    body = reply.split("\r\n\r\n", 1)[1]
    addr, host = body.split()
    assert host == "127.0.0.1" and addr.startswith("127.0.0.1:")


def test_ipv6_listen_address(server_factory):
    try:
        socket.create_server(("::1", 0), family=socket.AF_INET6).close()
    except OSError:
        pytest.skip("no IPv6 loopback")
    server = server_factory("--addr=[::1]:0")
    assert server.addr.startswith("[::1]:")
    s = socket.create_connection(("::1", server.port), timeout=5)
    s.sendall(get("/remote"))
    body = recv_all(s).decode().split("\r\n\r\n", 1)[1]
    addr, host = body.split()
    assert host == "::1" and addr.startswith("[::1]:")


def test_port_in_use_fails_to_listen(server):
    p = Server.__new__(Server)
    import subprocess
    from conftest import BINARY
    out = subprocess.run([BINARY, f"--addr={server.addr}"], capture_output=True, text=True, timeout=10)
    assert out.returncode == 2
    assert "listen tcp" in out.stderr and "in use" in out.stderr
