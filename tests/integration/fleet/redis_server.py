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
        return self._listening()

    def _listening(self):
        """Whether the process just started accepts connections (killed when it never does)."""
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

    def query(self, *args):
        """Sends one command; returns the whole reply, flattened to a list of texts."""
        out = f"*{len(args)}\r\n" + "".join(f"${len(str(a).encode())}\r\n{a}\r\n" for a in args)
        with socket.create_connection(("127.0.0.1", self.port), timeout=gateway.DEADLINE) as s:
            s.sendall(out.encode())
            return read_reply(s)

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


def read_reply(s):
    """One whole RESP2 reply from socket `s`, as text (arrays flattened, one item a line)."""
    buf = b""

    def line():
        nonlocal buf
        while b"\r\n" not in buf:
            chunk = s.recv(65536)
            if not chunk:
                raise OSError("connection closed")
            buf += chunk
        head, buf = buf.split(b"\r\n", 1)
        return head.decode()

    def value():
        nonlocal buf
        head = line()
        if head[0] in "+-:":
            return [head]
        if head[0] == "$":
            n = int(head[1:])
            if n < 0:
                return ["(nil)"]
            while len(buf) < n + 2:
                buf += s.recv(65536)
            text, buf = buf[:n].decode(), buf[n + 2:]
            return [text]
        items = []
        for _ in range(max(int(head[1:]), 0)):
            items += value()
        return items

    return value()


class Replica(RedisServer):
    """A replica of `primary` (a RedisServer)."""

    def __init__(self, workdir, primary):
        super().__init__(workdir, ["--replicaof", "127.0.0.1", str(primary.port)])

    def role(self):
        return self.query("ROLE")[0]


class Sentinel(RedisServer):
    """A redis-sentinel watching the primary `tavrin` (quorum 2, down after 1 s), with its own
    configuration file, which Sentinel rewrites."""

    def __init__(self, workdir, primary_port):
        super().__init__(workdir)
        self.primary_port = primary_port

    def _spawn(self):
        conf = os.path.join(self.workdir, "sentinel.conf")
        with open(conf, "w") as f:
            f.write(f"port {self.port}\nbind 127.0.0.1\ndir {self.workdir}\nlogfile {self.logfile}\n"
                    f"sentinel monitor tavrin 127.0.0.1 {self.primary_port} 2\n"
                    "sentinel down-after-milliseconds tavrin 1000\n"
                    "sentinel failover-timeout tavrin 10000\n"
                    "sentinel parallel-syncs tavrin 2\n")
        self.proc = subprocess.Popen(["redis-sentinel", conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self._listening()

    @staticmethod
    def available():
        return shutil.which("redis-sentinel") is not None and RedisServer.available()
