"""Runs nginx and HAProxy with configurations made from the shipped files in deploy/."""

import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time

import pytest

import gateway

ROOT = os.environ.get("TAVRIN_ROOT", os.path.join(os.path.dirname(__file__), "../../.."))
DEPLOY = os.path.join(ROOT, "deploy")


def find_program(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/usr/local/sbin:/sbin")


def unit_settings(path, wanted):
    """The settings of one section of a systemd unit: {key: [values in order]}."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif line and not line.startswith("#") and section == wanted:
                key, _, value = line.partition("=")
                settings.setdefault(key, []).append(value)
    return settings


def substitute(text, rules):
    """Applies (pattern, replacement, times) rules; each must match the shipped text exactly
    `times` times, so a changed file fails here instead of being tested half-rewritten."""
    for pattern, replacement, times in rules:
        text, n = re.subn(pattern, replacement, text, flags=re.M)
        if n != times:
            raise AssertionError(f"{pattern!r} matched {n} times in the shipped file, expected {times}")
    return text


def make_certificate(directory):
    """A self-signed certificate for 127.0.0.1 and localhost; returns (cert, key, both in one file)."""
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, capture_output=True)
    both = os.path.join(directory, "cert+key.pem")
    with open(both, "w") as out:
        for part in (cert, key):
            with open(part) as f:
                out.write(f.read())
    return cert, key, both


def client_tls(cert):
    return ssl.create_default_context(cafile=cert)


class Proxy(gateway.Process):
    """A proxy process in the foreground, its ports, and its prefix directory."""

    def __init__(self, args, prefix, ports, preexec=None):
        super().__init__(args, cwd=prefix, preexec=preexec)
        self.prefix, self.ports = prefix, ports
        try:
            for port in ports.values():
                gateway.wait_for_port(port, self.proc)
        except Exception:
            self.stop()
            raise RuntimeError(f"{args[0]} did not start:\n{self.stderr()}{self.stdout()}")


def _check(args):
    """Runs a proxy's configuration check; returns (passed, its output)."""
    r = subprocess.run(args, capture_output=True, text=True)
    return r.returncode == 0, r.stderr + r.stdout


# nginx

NGINX_MAIN = """\
worker_processes 2;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log info;
events {{ worker_connections 4096; }}
http {{
    access_log {prefix}/access.log;
    client_body_temp_path {prefix}/tmp/body;
    proxy_temp_path {prefix}/tmp/proxy;
    fastcgi_temp_path {prefix}/tmp/fastcgi;
    uwsgi_temp_path {prefix}/tmp/uwsgi;
    scgi_temp_path {prefix}/tmp/scgi;
    include {site};
}}
"""


def render_nginx(gateway_ports, ports, cert, key, read_timeout, access_log="/dev/null"):
    """The shipped site file with the test's gateways, loopback ports and certificate; the TLS
    server also listens without TLS on ports["plain"] (nginx behind a TLS-terminating balancer)."""
    with open(os.path.join(DEPLOY, "nginx", "tavrin.conf")) as f:
        text = f.read()
    upstreams = iter(gateway_ports)
    text = substitute(text, [
        (r"^(\s*server )10\.0\.0\.1\d:8080( .*;)$", lambda m: f"{m[1]}127.0.0.1:{next(upstreams)}{m[2]}",
         len(gateway_ports)),
        (r"^(\s*)listen 80;$", rf"\1listen 127.0.0.1:{ports['http']};", 1),
        (r"^(\s*)listen 443 ssl (.*);$",
         rf"\1listen 127.0.0.1:{ports['tls']} ssl \2;\n\1listen 127.0.0.1:{ports['plain']} \2;", 1),
        (r"^\s*listen \[::\]:.*\n", "", 2),
        (r"/etc/ssl/tavrin/fullchain\.pem", cert, 1),
        (r"/etc/ssl/tavrin/privkey\.pem", key, 1),
        (r"proxy_read_timeout 75s;", f"proxy_read_timeout {read_timeout}s;", 1),
        (r"/var/log/nginx/tavrin\.access\.log", access_log, 2),
    ])
    return text


def nginx_or_skip():
    nginx = find_program("nginx")
    if nginx is None:
        pytest.skip("nginx is not installed (scripts/setup installs it on Debian)")
    return nginx


def start_nginx(prefix, gateway_ports, cert, key, read_timeout=75):
    """Starts nginx in the foreground with its own prefix; skips when nginx cannot run here."""
    nginx = nginx_or_skip()
    os.makedirs(os.path.join(prefix, "tmp"), exist_ok=True)
    ports = {name: gateway.free_port() for name in ("http", "tls", "plain")}
    site = os.path.join(prefix, "tavrin.conf")
    with open(site, "w") as f:
        f.write(render_nginx(gateway_ports, ports, cert, key, read_timeout,
                             os.path.join(prefix, "tavrin.access.log")))
    main = os.path.join(prefix, "nginx.conf")
    base = [nginx, "-p", prefix, "-e", os.path.join(prefix, "error.log"), "-c", main]

    # An empty http block first: if that fails, nginx cannot run on this machine at all.
    with open(main, "w") as f:
        f.write(NGINX_MAIN.format(prefix=prefix, site="/dev/null"))
    ok, out = _check(base + ["-t"])
    if not ok:
        pytest.skip(f"nginx cannot run here: {out.strip()}")
    with open(main, "w") as f:
        f.write(NGINX_MAIN.format(prefix=prefix, site=site))
    ok, out = _check(base + ["-t"])
    assert ok, f"nginx refuses the configuration made from deploy/nginx/tavrin.conf:\n{out}"
    return Proxy(base + ["-g", "daemon off;"], prefix, ports)


# HAProxy

def render_haproxy(gateways, ports, pem, socket_path, inter_ms):
    """The shipped file with the test's gateways (public and admin ports), loopback ports,
    certificate and stats socket, running as the test's user without chroot; check intervals
    are scaled down to inter_ms, and their time-out kept at the shipped interval's."""
    with open(os.path.join(DEPLOY, "haproxy", "tavrin.cfg")) as f:
        text = f.read()
    servers = iter(gateways)

    def server_line(m):
        g = next(servers)
        return f"{m[1]}127.0.0.1:{g.port} port {g.admin_port}"

    rules = [
        (r"^\s*log /dev/log local0$", "    log stdout format raw local0", 1),
        (r"^\s*(user|group|chroot) .*\n", "", 3),
        (r"/run/haproxy/tavrin\.sock", socket_path, 1),
        (r"^(\s*bind) :80$", rf"\1 127.0.0.1:{ports['http']}", 1),
        (r"^(\s*bind) :443 ssl crt \S+", rf"\1 127.0.0.1:{ports['tls']} ssl crt {pem}", 1),
        (r"^\s*bind :::.*\n", "", 2),
        (r"^(\s*default-server check) port 9090 inter 2s", rf"\1 inter {inter_ms}ms", 1),
        # The checks come faster, but each may still take as long as the shipped interval
        # allows: on a loaded machine an answer can take longer than inter_ms.
        (r"^(\s*)timeout connect 2s$", r"\1timeout connect 2s\n\1timeout check 2s", 1),
        (r"^(\s*server gw\d )10\.0\.0\.1\d:8080", server_line, len(gateways)),
    ]
    return substitute(text, rules)


def start_haproxy(prefix, gateways, pem, inter_ms=100, preexec=None):
    """Starts HAProxy in the foreground (-db) with its own directory; skips when it cannot run
    here. `preexec` runs in the child before HAProxy (to set its limits)."""
    haproxy = find_program("haproxy")
    if haproxy is None:
        pytest.skip("haproxy is not installed (scripts/setup installs it on Debian)")
    probe = os.path.join(prefix, "probe.cfg")
    with open(probe, "w") as f:
        f.write("defaults\n    mode http\n    timeout client 1s\n    timeout server 1s\n    timeout connect 1s\n"
                f"frontend probe\n    bind 127.0.0.1:{gateway.free_port()} ssl crt {pem}\n")
    ok, out = _check([haproxy, "-c", "-f", probe])
    if not ok:
        pytest.skip(f"haproxy cannot run here: {out.strip()}")
    ports = {name: gateway.free_port() for name in ("http", "tls")}
    cfg = os.path.join(prefix, "haproxy.cfg")
    sock = os.path.join(prefix, "stats.sock")
    if len(sock) > 96:  # HAProxy refuses longer socket paths; a deep build folder gives them
        sock = os.path.join(tempfile.mkdtemp(prefix="tavrin-haproxy-"), "stats.sock")
    with open(cfg, "w") as f:
        f.write(render_haproxy(gateways, ports, pem, sock, inter_ms))
    ok, out = _check([haproxy, "-c", "-f", cfg])
    assert ok, f"haproxy refuses the configuration made from deploy/haproxy/tavrin.cfg:\n{out}"
    p = Proxy([haproxy, "-f", cfg, "-db"], prefix, ports, preexec)
    p.stats_socket = sock
    # The ports may listen before the stats socket is bound: wait for that too.
    end = time.monotonic() + gateway.DEADLINE
    while not _stats_answers(sock):
        if time.monotonic() > end or p.proc.poll() is not None:
            p.stop()
            raise RuntimeError(f"haproxy's stats socket never answered:\n{p.stderr()}{p.stdout()}")
        time.sleep(0.02)
    return p


def _stats_answers(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False


def _haproxy_ask(proxy, command):
    """The answer of the stats socket (the runtime API) to one command."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(proxy.stats_socket)
        s.sendall(command.encode() + b"\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data.decode()


def haproxy_info(proxy):
    """The process's figures ("show info"): {name: value}."""
    return dict(line.split(": ", 1) for line in _haproxy_ask(proxy, "show info").splitlines() if ": " in line)


def haproxy_servers(proxy):
    """The backend's servers from the stats socket: {name: (status, check_status, check_code)}."""
    lines = _haproxy_ask(proxy, "show stat").splitlines()
    header = lines[0].lstrip("# ").split(",")
    rows = [dict(zip(header, line.split(","))) for line in lines[1:] if line]
    return {r["svname"]: (r["status"], r["check_status"], r["check_code"])
            for r in rows if r["pxname"] == "tavrin_gateways" and r["svname"] not in ("FRONTEND", "BACKEND")}
