"""scripts/run under a terminal: Ctrl-C drains the gateway, then stops the development server;
a second Ctrl-C during the drain is the forced exit."""

import asyncio
import json
import os
import pty
import re
import select
import shutil
import socket
import time

import websockets

import gateway
import ops

ROOT = os.environ.get("TAVRIN_ROOT", os.path.join(os.path.dirname(__file__), "../../.."))
READY = "Ctrl-C stops both"
CTRL_C = b"\x03"


class Terminal:
    """A program on a pseudo-terminal of its own: what it writes, and keys pressed on it."""

    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:  # the child: a new session whose controlling terminal is the pty
            try:
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.output = ""
        self.status = None

    def _read(self, until):
        ready, _, _ = select.select([self.fd], [], [], max(0.0, until - time.monotonic()))
        if not ready:
            return True
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # EIO: every process holding the terminal has ended
            data = b""
        if not data:
            return False
        self.output += data.decode(errors="replace")
        return True

    def wait_for(self, text, deadline=gateway.DEADLINE):
        end = time.monotonic() + deadline
        while text not in self.output:
            assert time.monotonic() < end, f"no {text!r} on the terminal:\n{self.output}"
            assert self._read(end), f"the terminal closed before {text!r}:\n{self.output}"

    def press(self, keys):
        os.write(self.fd, keys)

    def finish(self, deadline=gateway.DEADLINE):
        """Reads until the program has ended and closed the terminal: its exit status."""
        end = time.monotonic() + deadline
        while self._read(end):
            assert time.monotonic() < end, f"still running:\n{self.output}"
        pid, raw = os.waitpid(self.pid, 0)
        os.close(self.fd)
        self.status = os.waitstatus_to_exitcode(raw)
        return self.status

    def kill(self):
        if self.status is None:
            try:
                os.kill(self.pid, 9)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return False
    except ConnectionRefusedError:
        return True


def run_script(tmp_path):
    """scripts/run as shipped, in a tree of its own whose config.json uses free ports (the
    shipped example's settings otherwise), on the binaries already built."""
    (tmp_path / "scripts").mkdir()
    shutil.copy2(os.path.join(ROOT, "scripts", "run"), tmp_path / "scripts" / "run")
    with open(os.path.join(ROOT, "config.example.json")) as f:
        cfg = json.load(f)
    ports = {"ws": gateway.free_port(), "grpc": gateway.free_port(), "admin": gateway.free_port()}
    cfg["server"]["Port"], cfg["gRpc"]["Port"], cfg["admin"]["Port"] = ports["ws"], ports["grpc"], ports["admin"]
    (tmp_path / "config.json").write_text(json.dumps(cfg))
    env = gateway.clean_env(TAVRIN_BUILD=os.path.abspath(gateway.BUILD), TERM="dumb")
    term = Terminal(["/bin/bash", str(tmp_path / "scripts" / "run")], env)
    return term, ports


def in_flight(admin_port):
    _, text = ops.http_get(f"http://127.0.0.1:{admin_port}/metrics")
    match = re.search(r"^tavrin_backend_calls_in_flight (\d+)", text, re.M)
    return int(match.group(1)) if match else 0


def test_ctrl_c_drains_the_gateway_then_stops_the_development_server(tmp_path):
    term, ports = run_script(tmp_path)
    try:
        term.wait_for(READY)

        async def go():
            async with websockets.connect(f"ws://127.0.0.1:{ports['ws']}/rpc") as ws:
                # The development server listens before the gateway starts: no first call fails.
                await ws.send(ops.body("echo.say", "up"))
                assert json.loads(await ws.recv())["body"] == {"result": "up"}
                await ws.send(ops.body("delay.1000", "kept", id=2))
                # The call has reached the backend: the drain owes it its answer.
                end = time.monotonic() + gateway.DEADLINE
                while await asyncio.to_thread(in_flight, ports["admin"]) < 1:
                    assert time.monotonic() < end, "the call never reached the backend"
                    await asyncio.sleep(0.02)
                term.press(CTRL_C)
                answer = json.loads(await ws.recv())
                await ws.wait_closed()
                return answer, ws.close_code
        answer, code = ops.run(go())
        # The development server was still serving while the gateway drained.
        assert answer["body"] == {"result": "kept"}, answer
        assert code == 1001
        assert term.finish() == 0, term.output
        assert "Drained: 1 clients gone, 0 closed at the timeout" in term.output, term.output
        assert "Second signal" not in term.output, term.output
        assert refused(ports["grpc"]), "the development server still runs"
    finally:
        term.kill()


def test_second_ctrl_c_during_the_drain_exits_at_once(tmp_path):
    term, ports = run_script(tmp_path)
    try:
        term.wait_for(READY)
        # A client that never answers the close frame holds the drain open.
        sock, (status, _, _) = ops.raw_upgrade(ports["ws"])
        assert status == 101
        term.wait_for("Client have been connected")
        term.press(CTRL_C)
        term.wait_for("Draining: 1 clients")
        term.press(CTRL_C)
        assert term.finish() == 1, term.output
        assert "Second signal: exiting now" in term.output, term.output
        assert "Drained" not in term.output, term.output
        assert refused(ports["grpc"]), "the development server still runs"
        sock.close()
    finally:
        term.kill()
