"""The commands of docs/DEPLOYMENT.md that try the proxies on one machine, as written there:
the edits they make to the shipped files give configurations nginx and HAProxy accept."""

import os
import re
import shutil
import subprocess
import tempfile

import pytest

import proxies

SECTION = "### Trying them on one machine"
FOLDER = "dir=/tmp/tavrin-proxies"


def blocks():
    with open(os.path.join(proxies.ROOT, "docs", "DEPLOYMENT.md")) as f:
        text = f.read()
    start = text.index(SECTION)
    end = text.index("\n## ", start)
    return re.findall(r"```sh\n(.*?)```", text[start:end], re.S)


def run(block, folder):
    """A block in bash from the repository root, in a folder of the test's own instead of
    /tmp/tavrin-proxies; its foreground start (the last line) left out."""
    assert FOLDER in block
    script = block.replace(FOLDER, f"dir={folder}").rstrip("\n").rsplit("\n", 1)[0]
    r = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=proxies.ROOT,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, f"{script}\n{r.stdout}{r.stderr}"
    return r.stdout + r.stderr


@pytest.mark.parametrize("proxy, output", [
    ("nginx", "tavrin.conf"), ("haproxy", "haproxy.cfg")])
def test_the_documented_edits_give_a_configuration_the_proxy_accepts(proxy, output):
    for program in ("openssl", proxy):
        if proxies.find_program(program) is None:
            pytest.skip(f"{program} is not installed (scripts/setup installs it on Debian)")
    # Short, like the documented one: HAProxy refuses a stats socket path over 97 bytes.
    folder = tempfile.mkdtemp(prefix="tavrin-try-")
    try:
        check(proxy, output, folder)
    finally:
        shutil.rmtree(folder)


def check(proxy, output, tmp_path):
    run_dir, certificate, nginx, haproxy, calls = blocks()
    assert run_dir.strip() == "scripts/run"
    run("\n".join([certificate, "true"]), tmp_path)
    block = {"nginx": nginx, "haproxy": haproxy}[proxy]
    # The last line starts the proxy in the foreground; the one before checks the result.
    assert f"{proxy} " in block.rstrip().rsplit("\n", 1)[1]
    run(block, tmp_path)
    with open(os.path.join(tmp_path, output)) as f:
        # What the proxy reads, its comments left out.
        made = "\n".join(line for line in f.read().splitlines() if not line.lstrip().startswith("#"))
    assert "127.0.0.1:8080" in made and "10.0.0." not in made
    assert tmp_path in made and "/etc/" not in made and "/run/" not in made
    assert "wss://127.0.0.1:8443/rpc" in calls
