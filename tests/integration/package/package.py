"""The Debian package as the build makes it, and what is in it."""

import os
import re
import shutil
import subprocess

import gateway

ROOT = os.environ.get("TAVRIN_ROOT", os.path.join(os.path.dirname(__file__), "../../.."))


def build_deb(directory):
    """Runs CPack on the build tree into `directory` (what `--target package` runs, without
    rebuilding); returns the path of the .deb."""
    if shutil.which("dpkg-shlibdeps") is None:
        import pytest
        pytest.skip("dpkg-shlibdeps is not installed (dpkg-dev; scripts/setup installs it)")
    config = os.path.join(gateway.BUILD, "CPackConfig.cmake")
    r = subprocess.run(["cpack", "--config", config, "-B", directory], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = [f for f in os.listdir(directory) if f.endswith(".deb")]
    assert len(debs) == 1, debs
    return os.path.join(directory, debs[0])


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True, check=True).stdout.strip()


def control_file(deb, name):
    """A file of the control archive (conffiles, postinst, ...), or None."""
    r = subprocess.run(["dpkg-deb", "--ctrl-tarfile", deb], capture_output=True, check=True)
    t = subprocess.run(["tar", "-xO", f"./{name}"], input=r.stdout, capture_output=True)
    return t.stdout.decode() if t.returncode == 0 else None


def contents(deb):
    """{path: (mode text, owner/group)} of every entry of the data archive, paths absolute."""
    out = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
    entries = {}
    for line in out.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        entries[path.split(" -> ")[0].lstrip(".").rstrip("/") or "/"] = (mode, owner)
    return entries


def extract(deb, directory):
    subprocess.run(["dpkg-deb", "-x", deb, directory], check=True)
    return directory


def gateway_version():
    out = subprocess.run([gateway.GATEWAY, "--version"], capture_output=True, text=True, check=True).stdout
    return re.match(r"tavrin-gateway (\S+)", out)[1]


def changelog_version():
    with open(os.path.join(ROOT, "CHANGELOG.md")) as f:
        for line in f:
            if line.startswith("## "):
                return line[3:].split()[0]
    return None

