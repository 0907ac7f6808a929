"""docs/AUTHENTICATION.md as a reader runs it: every command of its shell blocks in order, in a
folder and on ports of the test's own, each output the page shows checked ("..." stands for
any text). The servers it starts (scripts/run, the example API server) run in the background
until the page is done with them."""

import json
import os
import re
import shutil
import signal
import subprocess

import pytest

import gateway

ROOT = os.environ.get("TAVRIN_ROOT", os.path.join(os.path.dirname(__file__), "../../.."))
PAGE = os.path.join(ROOT, "docs", "AUTHENTICATION.md")
FOLDER = "/tmp/tavrin-auth"


def page_blocks(kind):
    with open(PAGE) as f:
        return re.findall(rf"```{kind}\n(.*?)```", f.read(), re.S)


def steps():
    """(command, expected output or None) for every command line of the shell blocks."""
    out = []
    for block in page_blocks("sh"):
        for line in block.splitlines():
            if line.startswith("# ") and out:
                out[-1] = (out[-1][0], line[2:])
            elif line.strip():
                out.append((line, None))
    return out


def matches(expected, text):
    """Whether `text` is `expected`, each "..." in it standing for any text."""
    pattern = ".*".join(re.escape(part) for part in expected.split("..."))
    return re.fullmatch(pattern, text.strip(), re.S) is not None


class Reader:
    """Runs the page's commands with its folder, ports and build replaced by the test's."""

    def __init__(self, tmp_path):
        self.folder = str(tmp_path / "auth")
        self.ws, self.grpc, self.admin, self.api = (gateway.free_port() for _ in range(4))
        # scripts/run as shipped, in a tree of its own whose config.json has the test's ports.
        self.tree = tmp_path / "tree"
        (self.tree / "scripts").mkdir(parents=True)
        shutil.copy2(os.path.join(ROOT, "scripts", "run"), self.tree / "scripts" / "run")
        with open(os.path.join(ROOT, "config.example.json")) as f:
            cfg = json.load(f)
        cfg["server"]["Port"], cfg["gRpc"]["Port"], cfg["admin"]["Port"] = self.ws, self.grpc, self.admin
        (self.tree / "config.json").write_text(json.dumps(cfg))
        self.env = gateway.clean_env(TAVRIN_BUILD=os.path.abspath(gateway.BUILD))
        self.background = {}

    def command(self, line):
        line = line.replace(FOLDER, self.folder)
        line = line.replace("ws://127.0.0.1:8080", f"ws://127.0.0.1:{self.ws}")
        line = line.replace("127.0.0.1:50052", f"127.0.0.1:{self.api}")
        line = line.replace("127.0.0.1:9090", f"127.0.0.1:{self.admin}")
        return re.sub(r"(^|\s)build/", rf"\1{os.path.abspath(gateway.BUILD)}/", line)

    def run(self, line):
        r = subprocess.run(["bash", "-c", self.command(line)], cwd=ROOT, env=self.env,
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0 or "tavrin-bench: closed by the gateway" in r.stderr, \
            f"{line}\n{r.stdout}{r.stderr}"
        return r.stdout + r.stderr

    def start(self, name, line, ready):
        """A server of the page's, in the background until stop(); waits for its `ready` line."""
        cwd = self.tree if name == "run" else ROOT
        p = gateway.Process(["bash", "-c", "exec env " + self.command(line)], cwd=str(cwd), env=self.env)
        self.background[name] = p
        p.wait_out_line(ready)
        return p

    def stop(self, name):
        p = self.background.pop(name, None)
        if p is not None:
            p.proc.send_signal(signal.SIGTERM)
            p.wait()
        return p

    def stop_all(self):
        for name in list(self.background):
            self.stop(name)


def test_the_authentication_walkthrough_runs_as_written(tmp_path):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed (scripts/setup installs it on Debian)")
    for tool in ("tavrin-token", "tavrin-bench", "tavrin-gateway", "tavrin-devserver"):
        if not os.path.exists(os.path.join(gateway.BUILD, tool)):
            pytest.skip(f"{tool} is not built")
    reader = Reader(tmp_path)
    seen = 0
    try:
        for line, expected in steps():
            if line.startswith("cmake --build build"):
                continue  # the test runs on the tree it was built with
            if "scripts/run" in line:
                stopped = reader.stop("run")
                if stopped is not None:
                    # What the page says the operator sees of the refusals of the jwt part.
                    reasons = re.findall(r"auth: client \S+ from 127\.0\.0\.1 refused: (\w+)", stopped.stderr())
                    assert reasons == ["no_token", "expired", "wrong_audience", "bad_signature"], stopped.stderr()
                reader.start("run", line, "Ctrl-C stops both")
                continue
            if "examples/api-server/python/server.py" in line:
                reader.start("api", line, f"listening on 127.0.0.1:{reader.api}")
                continue
            out = reader.run(line)
            if expected is not None:
                assert matches(expected, out), f"{line}\nshowed: {out}\nthe page says: {expected}"
                seen += 1
        assert seen >= 8, "the page shows fewer outputs than it did"
        api = reader.background["api"]
        api.wait_out_line("example.authorize: ada from 127.0.0.1")
        api_log = api.stdout() + api.stderr()
    finally:
        reader.stop_all()
    token = open(os.path.join(reader.folder, "ada.token")).read().strip()
    assert token and token not in api_log


def test_the_walkthroughs_config_block_is_what_the_override_says(tmp_path):
    """The page's auth section for config.json and its override variable give one configuration."""
    (block,) = page_blocks("json")
    override = next(line for line, _ in steps() if "mode: jwt" in line)
    value = re.match(r"CONFIGURATOR_AUTH='(.*)' scripts/run", override)[1]
    check = os.path.join(gateway.BUILD, "tavrin-check")
    base = gateway.gateway_config(8080, 50051)

    def effective(config, env):
        work = tmp_path / str(len(os.listdir(tmp_path)))
        work.mkdir()
        (work / "config.json").write_text(json.dumps(config))
        r = subprocess.run([check], cwd=str(work), env=gateway.clean_env(**env), capture_output=True,
                           text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)["auth"]

    from_file = effective({**base, **json.loads("{" + block + "}")}, {})
    from_variable = effective(base, {"CONFIGURATOR_AUTH": value})
    assert from_file == from_variable
    assert from_file["Mode"] == "jwt" and from_file["JwtAudience"] == "tavrin"
