"""A real redis-server for the fleet tests: its own directory and no persistence, on a free
loopback port (another one when the bind loses a race), stopped by its PID."""

import os
import shutil
import signal
import socket
import subprocess
import time

import gateway


class RedisServer:
    def __init__(self, workdir, args=(), tls=False):
        """`args`: more of redis-server's settings; `tls`: the port speaks TLS only (the
        certificate settings come in `args`)."""
        self.workdir = workdir
        self.args, self.tls = list(args), tls
        self.port = None
        self.proc = None

    @staticmethod
    def available():
        return shutil.which("redis-server") is not None

    def start(self):
        """Starts on a new free port; raises RuntimeError with the reason when it cannot."""
        os.makedirs(self.workdir, exist_ok=True)
        for _ in range(5):
            self.port = gateway.free_port()
            if self._spawn():
                return self
        raise RuntimeError(f"redis-server did not start: {self.log()}")

    def restart(self):
        """Starts again on the same port, empty."""
        if not self._spawn():
            raise RuntimeError(f"redis-server did not start again: {self.log()}")
        return self

    def _spawn(self):
        ports = ["--port", "0", "--tls-port", str(self.port)] if self.tls else ["--port", str(self.port)]
        self.proc = subprocess.Popen(
            ["redis-server", *ports, "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", self.workdir, "--logfile", self.logfile, "--daemonize", "no",
             *self.args],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + gateway.DEADLINE
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.01)
        self.kill()
        return False

    def command(self, *args):
        """Sends one command; returns the first line of the reply."""
        out = f"*{len(args)}\r\n" + "".join(f"${len(str(a).encode())}\r\n{a}\r\n" for a in args)
        with socket.create_connection(("127.0.0.1", self.port), timeout=gateway.DEADLINE) as s:
            s.sendall(out.encode())
            reply = b""
            while not reply.endswith(b"\r\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        return reply.decode().split("\r\n")[0]

    @property
    def logfile(self):
        return os.path.join(self.workdir, "redis.log")

    def log(self):
        try:
            with open(self.logfile) as f:
                return f.read()[-2000:]
        except OSError:
            return "(no log)"

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def kill(self):
        """Ends it at once, as a crash would."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.kill()
            self.proc.wait()

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.kill()
