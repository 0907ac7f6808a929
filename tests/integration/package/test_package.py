"""The Debian package the build makes: its name and version, what it depends on, where its
files go, and what its maintainer scripts do."""

import filecmp
import os
import re
import shutil
import stat
import subprocess

import pytest

import gateway
import package
import proxies

UNIT_DIR = "/usr/lib/systemd/system"


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    return package.build_deb(str(tmp_path_factory.mktemp("deb")))


@pytest.fixture(scope="module")
def tree(deb, tmp_path_factory):
    """The package's files, unpacked."""
    return package.extract(deb, str(tmp_path_factory.mktemp("tree")))


def test_one_version_names_the_package_the_binary_and_the_changelog(deb):
    version = package.field(deb, "Version")
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
    assert os.path.basename(deb) == f"tavrin-gateway_{version}_{arch}.deb"
    assert package.field(deb, "Package") == "tavrin-gateway"
    assert package.field(deb, "Architecture") == arch
    assert version == package.gateway_version() == package.changelog_version()


def depends(deb):
    """The package names of Depends, versions and alternatives aside."""
    names = set()
    for item in package.field(deb, "Depends").split(","):
        for alternative in item.split("|"):
            names.add(alternative.split("(")[0].strip())
    return names


def owning_package(path):
    """The installed package that holds a library, under /lib or /usr/lib (merged /usr)."""
    candidates = [path]
    if path.startswith("/usr/lib/"):
        candidates.append(path[len("/usr"):])
    elif path.startswith("/lib"):
        candidates.append("/usr" + path)
    for candidate in candidates:
        for p in (candidate, os.path.realpath(candidate)):
            r = subprocess.run(["dpkg", "-S", p], capture_output=True, text=True)
            if r.returncode == 0:
                return r.stdout.split(":")[0].strip()
    raise AssertionError(f"no installed package holds {path}")


def needed_libraries(binary):
    """{soname: path} of the libraries a binary names itself (not those they load)."""
    dynamic = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True).stdout
    names = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    resolved = {}
    for line in subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout.splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line)
        if m:
            resolved[m[1]] = m[2]
    missing = [n for n in names if n not in resolved and not n.startswith("ld-linux")]
    assert not missing, missing
    return {n: resolved[n] for n in names if n in resolved}


def test_depends_holds_the_package_of_every_library_the_binaries_name(deb, tree):
    if shutil.which("readelf") is None:
        pytest.skip("readelf is not installed (binutils)")
    names = depends(deb)
    binaries = [os.path.join(tree, "usr/bin", b) for b in os.listdir(os.path.join(tree, "usr/bin"))]
    assert sorted(os.path.basename(b) for b in binaries) == ["tavrin-check", "tavrin-gateway"]
    for binary in binaries:
        for soname, path in needed_libraries(binary).items():
            assert owning_package(path) in names, (binary, soname, path, sorted(names))
    # The maintainer scripts' own tool.
    assert "adduser" in names


# (path, mode, the source file it is a copy of, or None)
FILES = [
    ("/usr/bin/tavrin-gateway", "-rwxr-xr-x", None),
    ("/usr/bin/tavrin-check", "-rwxr-xr-x", None),
    (f"{UNIT_DIR}/tavrin-gateway.service", "-rw-r--r--", None),
    (f"{UNIT_DIR}/tavrin-gateway.socket", "-rw-r--r--", "deploy/systemd/tavrin-gateway.socket"),
    ("/etc/tavrin/config.json", "-rw-r--r--", "config.example.json"),
    ("/usr/share/tavrin-gateway/prometheus/tavrin-alerts.yml", "-rw-r--r--", "deploy/prometheus/tavrin-alerts.yml"),
    ("/usr/share/tavrin-gateway/systemd/tavrin-gateway.env.example", "-rw-r--r--",
     "deploy/systemd/tavrin-gateway.env.example"),
    ("/usr/share/tavrin-gateway/nginx/tavrin.conf", "-rw-r--r--", "deploy/nginx/tavrin.conf"),
    ("/usr/share/tavrin-gateway/haproxy/tavrin.cfg", "-rw-r--r--", "deploy/haproxy/tavrin.cfg"),
    ("/usr/share/doc/tavrin-gateway/README.md", "-rw-r--r--", "README.md"),
    ("/usr/share/doc/tavrin-gateway/CHANGELOG.md", "-rw-r--r--", "CHANGELOG.md"),
    ("/usr/share/doc/tavrin-gateway/DEPLOYMENT.md", "-rw-r--r--", "docs/DEPLOYMENT.md"),
]


def test_files_are_where_the_system_looks_for_them(deb, tree):
    entries = package.contents(deb)
    for path, mode, source in FILES:
        assert path in entries, (path, sorted(entries))
        assert entries[path][0] == mode, (path, entries[path])
        if source:
            assert filecmp.cmp(os.path.join(tree, path.lstrip("/")), os.path.join(package.ROOT, source),
                               shallow=False), path
    assert {owner for _, owner in entries.values()} == {"root/root"}
    # Everything in /etc is the operator's to change: a conffile, kept on upgrade.
    conffiles = package.control_file(deb, "conffiles").split()
    assert sorted(conffiles) == sorted(p for p, (mode, _) in entries.items()
                                       if p.startswith("/etc/") and mode.startswith("-"))


def packaged_unit(tree, name):
    with open(os.path.join(tree, UNIT_DIR.lstrip("/"), name)) as f:
        return f.read()


def packaged_settings(tree, name, section):
    return proxies.unit_settings(os.path.join(tree, UNIT_DIR.lstrip("/"), name), section)


def test_units_name_the_packaged_files(tree):
    service = packaged_settings(tree, "tavrin-gateway.service", "[Service]")
    command = service["ExecStart"][-1].split()[0]
    assert command == "/usr/bin/tavrin-gateway"
    assert os.stat(os.path.join(tree, command.lstrip("/"))).st_mode & stat.S_IXOTH
    workdir = service["WorkingDirectory"][-1]
    assert os.path.isfile(os.path.join(tree, workdir.lstrip("/"), "config.json"))
    # The environment file is the operator's (optional: "-"), beside the configuration.
    assert [os.path.dirname(e.lstrip("-")) for e in service["EnvironmentFile"]] == [workdir]
    assert service["User"] == ["tavrin"] and service["Group"] == ["tavrin"]
    socket = packaged_settings(tree, "tavrin-gateway.socket", "[Socket]")
    assert socket["Service"] == ["tavrin-gateway.service"]
    # Apart from ExecStart, the packaged unit is the shipped one.
    with open(os.path.join(package.ROOT, "deploy/systemd/tavrin-gateway.service")) as f:
        shipped = f.read()
    assert packaged_unit(tree, "tavrin-gateway.service") == shipped.replace(
        "ExecStart=/usr/local/bin/tavrin-gateway", "ExecStart=/usr/bin/tavrin-gateway")


def test_systemd_reads_the_packaged_units_in_their_root(tree, tmp_path):
    """systemd-analyze in the unpacked package, as the root it is installed into: a command
    that is not where the unit says fails it."""
    tool = shutil.which("systemd-analyze")
    if tool is None or not os.path.isfile("/lib/systemd/system/sysinit.target"):
        pytest.skip("systemd is not installed")
    root = str(tmp_path / "root")
    shutil.copytree(tree, root, symlinks=True)
    units = os.path.join(root, UNIT_DIR.lstrip("/"))
    # The targets every service is ordered after, from the host's systemd.
    for name in os.listdir("/lib/systemd/system"):
        path = os.path.join("/lib/systemd/system", name)
        if name.endswith(".target") and os.path.isfile(path) and not os.path.islink(path):
            shutil.copy(path, units)
    args = [tool, "verify", f"--root={root}", "tavrin-gateway.service", "tavrin-gateway.socket"]
    r = subprocess.run(args, capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout + r.stderr == "", r.stdout + r.stderr
    os.rename(os.path.join(root, "usr/bin/tavrin-gateway"), os.path.join(root, "usr/bin/moved"))
    r = subprocess.run(args, capture_output=True, text=True)
    assert r.returncode != 0 and "/usr/bin/tavrin-gateway" in r.stderr, r.stderr


STUB = """#!/bin/sh
echo "$(basename "$0") $*" >> "{log}"
[ "$(basename "$0")" != getent ] || exit "${{GETENT_STATUS:-0}}"
"""


def run_script(deb, tmp_path, name, args, getent_status):
    """Runs a maintainer script with getent, adduser and systemctl replaced by stubs that
    log their arguments; returns (exit status, the calls)."""
    script = tmp_path / name
    script.write_text(package.control_file(deb, name))
    stubs, log = tmp_path / "stubs", tmp_path / "calls"
    stubs.mkdir(exist_ok=True)
    log.write_text("")
    for tool in ("getent", "adduser", "systemctl"):
        (stubs / tool).write_text(STUB.format(log=log))
        (stubs / tool).chmod(0o755)
    env = {"PATH": f"{stubs}:/usr/bin:/bin", "GETENT_STATUS": str(getent_status)}
    r = subprocess.run(["sh", "-e", str(script), *args], env=env, capture_output=True, text=True)
    calls = [c for c in log.read_text().splitlines() if not c.startswith("systemctl")]
    return r.returncode, calls


ADDUSER = "adduser --system --group --home /nonexistent --no-create-home --comment Tavrin gateway --quiet tavrin"


@pytest.mark.parametrize("name, args, getent_status, calls", [
    # A first install makes the system user, without a home or a login shell of its own...
    ("postinst", ["configure", ""], 2, ["getent passwd tavrin", ADDUSER]),
    # ...an upgrade or a reinstall finds it and keeps it.
    ("postinst", ["configure", "1.0.0"], 0, ["getent passwd tavrin"]),
    ("postinst", ["abort-upgrade", "1.1.0"], 2, []),
    ("prerm", ["upgrade", "1.1.0"], 0, []),
])
def test_maintainer_scripts(deb, tmp_path, name, args, getent_status, calls):
    assert run_script(deb, tmp_path, name, args, getent_status) == (0, calls)


def test_maintainer_scripts_are_plain_sh(deb, tmp_path):
    for name in ("postinst", "prerm", "postrm"):
        text = package.control_file(deb, name)
        assert text.startswith("#!/bin/sh\n"), name
        path = tmp_path / name
        path.write_text(text)
        r = subprocess.run(["sh", "-n", str(path)], capture_output=True, text=True)
        assert r.returncode == 0, (name, r.stderr)


def test_cmake_install_keeps_an_existing_configuration_and_names_its_prefix(tmp_path):
    """Without the package: the units name where the binary went, and an install over an
    edited /etc/tavrin/config.json leaves it as it is."""
    env = {**os.environ, "DESTDIR": str(tmp_path)}
    install = ["cmake", "--install", gateway.BUILD, "--prefix", "/usr/local"]
    r = subprocess.run(install, env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    config = tmp_path / "etc/tavrin/config.json"
    with open(os.path.join(package.ROOT, "config.example.json")) as f:
        assert config.read_text() == f.read()
    unit = proxies.unit_settings(str(tmp_path / "usr/local/lib/systemd/system/tavrin-gateway.service"), "[Service]")
    assert unit["ExecStart"] == ["/usr/local/bin/tavrin-gateway"]
    assert os.access(tmp_path / "usr/local/bin/tavrin-gateway", os.X_OK)
    config.write_text('{"server": {"Port": 9999}}')
    r = subprocess.run(install, env=env, capture_output=True, text=True)
    assert r.returncode == 0 and "Keeping: " in r.stdout, r.stdout + r.stderr
    assert config.read_text() == '{"server": {"Port": 9999}}'
