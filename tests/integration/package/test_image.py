"""The package installed into a fresh Debian 12 root, and the container image built on that
root, both by deploy/container/build-image from Debian's packages (mmdebstrap, podman). The
slow step (the mirror): one root for every test here, made in the build tree.

The gateways here listen on free loopback ports and call the build tree's development API
server: CONFIGURATOR_SERVER_IP/PORT, CONFIGURATOR_ADMIN_IP/PORT and
CONFIGURATOR_GRPC_SERVERCONFIG_PORT override the installed configuration, nothing else."""

import asyncio
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import types
import urllib.request
import warnings

import pytest
import websockets

import gateway
import package

BUILD_IMAGE = os.path.join(package.ROOT, "deploy", "container", "build-image")
# What apt or mmdebstrap say when the mirror cannot be reached.
UNREACHABLE = re.compile(r"Temporary failure resolving|Could not resolve|Failed to fetch|Unable to connect|"
                         r"Network is unreachable|Connection refused|Connection timed out|No route to host")


def skip_unless_runnable():
    if os.geteuid() != 0:
        pytest.skip("needs root: the roots are entered with chroot")
    for tool in ("mmdebstrap", "unshare", "chroot"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/setup installs it)")
    if gateway.sanitized():
        pytest.skip("the sanitizer build's package would need the sanitizer runtime; the optimised build is checked")


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """The package, the root build-image made with it, and the image when podman is here."""
    skip_unless_runnable()
    work = str(tmp_path_factory.mktemp("image"))
    deb = package.build_deb(os.path.join(work, "deb"))
    podman = None
    args = [BUILD_IMAGE, deb, os.path.join(work, "out")]
    env = dict(os.environ)
    if shutil.which("podman"):
        # The images in the build tree; podman's run-time state (locks, sockets: its path
        # may be at most 50 characters) in a short directory removed afterwards.
        runroot = tempfile.mkdtemp(prefix="tavrin-podman-")
        podman = ["podman", "--root", os.path.join(work, "storage"), "--runroot", runroot]
        env["PODMAN"] = " ".join(podman)
    else:
        args.append("--no-podman")
    started = time.monotonic()
    r = subprocess.run(args, env=env, capture_output=True, text=True, timeout=1500, stdin=subprocess.DEVNULL)
    took = time.monotonic() - started
    try:
        output = r.stdout + r.stderr
        out = os.path.join(work, "out")
        name, podman_failed = None, None
        if r.returncode != 0:
            m = UNREACHABLE.search(output)
            if m:
                pytest.skip(f"Debian's mirror cannot be reached ({m[0]})")
            if "build-image: root ready: " not in r.stdout or not podman:
                raise AssertionError(f"build-image failed:\n{output[-6000:]}")
            # The root is made; podman could not build on it here.
            podman_failed = output.strip().splitlines()[-1]
        elif podman:
            with open(os.path.join(out, "image-name")) as f:
                name = f.read().strip()
        print(f"build-image took {took:.1f} s")
        yield types.SimpleNamespace(work=work, deb=deb, rootfs=os.path.join(out, "rootfs.tar"),
                                    podman=podman, image=name, podman_failed=podman_failed)
    finally:
        if podman:
            reset = subprocess.run(podman + ["system", "reset", "--force"], capture_output=True, text=True,
                                   timeout=300)
            if reset.returncode != 0:
                warnings.warn(f"podman system reset: {reset.stderr.strip()[-500:]}")
            # A reset that did not finish leaves the storage's own mount (podman mounts it on itself)
            # and a container's behind: the next run could not remove its temporary directory.
            unmount_below(work)
            shutil.rmtree(runroot, ignore_errors=True)


def unmount_below(directory):
    """Unmounts whatever is still mounted below `directory`, the deepest first."""
    prefix = os.path.realpath(directory) + "/"
    with open("/proc/self/mountinfo") as f:
        # The fifth field is the mount point, with spaces and the like in octal escapes.
        points = [re.sub(r"\\([0-7]{3})", lambda m: chr(int(m[1], 8)), line.split()[4]) for line in f]
    for point in sorted((p for p in points if p.startswith(prefix)), key=len, reverse=True):
        if subprocess.run(["umount", point], capture_output=True).returncode != 0:
            subprocess.run(["umount", "--lazy", point], capture_output=True)


def unpack(tar, directory):
    os.makedirs(directory)
    subprocess.run(["tar", "-C", directory, "--numeric-owner", "-xpf", tar], check=True)
    return directory


@pytest.fixture
def root(built, tmp_path):
    """A copy of the fresh root with the package installed, for one test."""
    directory = unpack(built.rootfs, str(tmp_path / "root"))
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


def in_root(root, *args, **kwargs):
    return subprocess.run(["chroot", root, *args], capture_output=True, text=True, **kwargs)


def passwd_entry(root, name):
    with open(os.path.join(root, "etc/passwd")) as f:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if fields[0] == name:
                return fields
    return None


def test_the_package_installs_into_a_fresh_debian_12_root(built, root):
    with open(os.path.join(root, "etc/os-release")) as f:
        assert 'VERSION_ID="12"' in f.read()
    r = in_root(root, "dpkg-query", "-W", "-f=${Status} ${Version}\\n${Conffiles}", "tavrin-gateway")
    assert r.returncode == 0, r.stderr
    status, conffiles = r.stdout.split("\n", 1)
    assert status == f"install ok installed {package.field(built.deb, 'Version')}"
    assert conffiles.split()[0] == "/etc/tavrin/config.json"
    # A system user with no home and no login, and its own group.
    name, _, uid, gid, _, home, shell = passwd_entry(root, "tavrin")
    assert 0 < int(uid) < 1000 and home == "/nonexistent" and shell == "/usr/sbin/nologin"
    with open(os.path.join(root, "etc/group")) as f:
        assert f"tavrin:x:{gid}:" in f.read()


async def one_call(url, text):
    async with websockets.connect(url) as ws:
        await ws.send(json.dumps({"protocol": "jsonrpc", "id": 1, "body": {"method": "echo.x", "params": [text]}}))
        return json.loads(await asyncio.wait_for(ws.recv(), gateway.DEADLINE))


def loopback_overrides(backend_port):
    ports = {"server": gateway.free_port(), "admin": gateway.free_port()}
    return ports, {"CONFIGURATOR_SERVER_IP": "127.0.0.1", "CONFIGURATOR_SERVER_PORT": str(ports["server"]),
                   "CONFIGURATOR_ADMIN_IP": "127.0.0.1", "CONFIGURATOR_ADMIN_PORT": str(ports["admin"]),
                   "CONFIGURATOR_GRPC_SERVERCONFIG_IP": "127.0.0.1",
                   "CONFIGURATOR_GRPC_SERVERCONFIG_PORT": str(backend_port)}


# Enters a root in a mount namespace of its own, with /proc there (gone with the process),
# as a user, in a working directory: $1 root, $2 user:group, $3 directory, then the command.
ENTER = 'mount -t proc proc "$1/proc" && root=$1 user=$2 dir=$3 && shift 3 && ' \
        'exec chroot --userspec="$user" "$root" /bin/sh -c \'cd "$0" && exec "$@"\' "$dir" "$@"'


def entered(root, user, workdir, command):
    return ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", ENTER, "enter",
            root, user, workdir, *command]


def serve_and_drain(proc, ports, text):
    """One call through the gateway, readiness, then SIGTERM: the drain's exit status."""
    try:
        gateway.wait_for_port(ports["server"], proc.proc)
        assert asyncio.run(one_call(f"ws://127.0.0.1:{ports['server']}/rpc", text))["body"] == {"result": text}
        with urllib.request.urlopen(f"http://127.0.0.1:{ports['admin']}/readyz", timeout=5) as r:
            assert r.read() == b"ready"
        proc.proc.send_signal(signal.SIGTERM)
        return proc.wait(gateway.DEADLINE)
    finally:
        proc.stop()


def test_the_installed_gateway_answers_a_call(root, devserver):
    """The package's binary, configuration and user: what `systemctl start` would run."""
    ports, overrides = loopback_overrides(devserver.port)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", **overrides}
    proc = gateway.Process(entered(root, "tavrin:tavrin", "/etc/tavrin", ["/usr/bin/tavrin-gateway"]), env=env)
    assert serve_and_drain(proc, ports, "installed") == 0
    assert "Drained: " in proc.stderr()


def test_reinstalling_keeps_the_user_and_the_edited_configuration_and_purging_cleans_up(built, root):
    uid = passwd_entry(root, "tavrin")[2]
    config = os.path.join(root, "etc/tavrin/config.json")
    with open(config, "a") as f:
        f.write("\n")  # the operator's edit
    with open(config) as f:
        edited = f.read()
    shutil.copy(built.deb, os.path.join(root, "tmp/gateway.deb"))
    r = in_root(root, "dpkg", "-i", "/tmp/gateway.deb", stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout + r.stderr
    assert passwd_entry(root, "tavrin")[2] == uid
    with open(config) as f:
        assert f.read() == edited
    r = in_root(root, "dpkg", "--purge", "tavrin-gateway", stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout + r.stderr
    assert not os.path.exists(os.path.join(root, "usr/bin/tavrin-gateway"))
    assert not os.path.exists(config)
    # Files outside the package may still belong to the user.
    assert passwd_entry(root, "tavrin")[2] == uid


# The image.

def podman_or_skip(built):
    if built.podman is None:
        pytest.skip("podman is not installed (scripts/setup installs it)")
    if built.podman_failed:
        pytest.skip(f"podman cannot build images here: {built.podman_failed}")
    return built.podman


@pytest.fixture(scope="module")
def image(built):
    """The image's configuration as podman keeps it."""
    podman = podman_or_skip(built)
    r = subprocess.run(podman + ["image", "inspect", built.image], capture_output=True, text=True, check=True)
    return json.loads(r.stdout)[0]


@pytest.fixture(scope="module")
def image_root(built, image, tmp_path_factory):
    """The image's file system, exported from a container made of it (not started)."""
    podman = built.podman
    ctr = subprocess.run(podman + ["create", built.image], capture_output=True, text=True, check=True).stdout.strip()
    directory = str(tmp_path_factory.mktemp("exported"))
    try:
        tar = os.path.join(directory, "image.tar")
        subprocess.run(podman + ["export", "-o", tar, ctr], check=True, capture_output=True)
        root = unpack(tar, os.path.join(directory, "root"))
        os.remove(tar)
    finally:
        subprocess.run(podman + ["rm", "-f", ctr], capture_output=True)
    yield root
    shutil.rmtree(root, ignore_errors=True)


def image_env(image):
    return dict(e.split("=", 1) for e in image["Config"].get("Env", []))


def effective_config(image, image_root):
    """The image's configuration as its gateway reads it: tavrin-check in the image's root,
    with its working directory and variables."""
    user = image["Config"]["User"]
    command = entered(image_root, user, image["Config"]["WorkingDir"], ["/usr/bin/tavrin-check"])
    r = subprocess.run(command, env=image_env(image), capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    return json.loads(r.stdout)


def test_the_image_is_the_package_on_debian_as_a_non_root_user(built, image, image_root):
    config = image["Config"]
    uid, gid = config["User"].split(":")
    # By number, so that runAsNonRoot can see it; the package's user.
    entry = passwd_entry(image_root, "tavrin")
    assert (uid, gid) == (entry[2], entry[3]) and uid != "0"
    assert config["Entrypoint"] == ["/usr/bin/tavrin-gateway"] and config["StopSignal"] == "SIGTERM"
    assert image["Healthcheck"]["Test"] == ["CMD", "/usr/local/bin/tavrin-healthcheck"]
    assert image["RepoTags"] == [f"localhost/tavrin-gateway:{package.field(built.deb, 'Version')}"]
    # Every layer is the root build-image made and the Containerfile's files: no base image.
    assert [h for h in image["History"] if "FROM" in h.get("created_by", "") and "scratch" not in h["created_by"]] == []
    effective = effective_config(image, image_root)
    assert sorted(config["ExposedPorts"]) == sorted(
        f"{p}/tcp" for p in (effective["server"]["Port"], effective["admin"]["Port"]))
    assert effective["server"]["Ip"] == effective["admin"]["Ip"] == "0.0.0.0"
    assert effective["websocket"]["DrainTimeout"] > 0  # as PID 1 it ignores SIGTERM without a drain


def test_the_kubernetes_manifests_fit_the_image(image, image_root):
    yaml = pytest.importorskip("yaml", reason="python3-yaml is not installed")
    with open(os.path.join(package.ROOT, "deploy", "kubernetes", "deployment.yaml")) as f:
        deployment = yaml.safe_load(f)
    # The desired state of the Deployment and of its pod template: the key beside metadata.
    desired = lambda obj: next(v for k, v in obj.items() if k not in ("apiVersion", "kind", "metadata"))
    (c,) = desired(desired(deployment)["template"])["containers"]
    assert [m["mountPath"] for m in c["volumeMounts"]] == [image["Config"]["WorkingDir"]]
    command = c["lifecycle"]["preStop"]["exec"]["command"][0]
    assert os.access(os.path.join(image_root, command.lstrip("/")), os.X_OK), command
    assert c["image"].rsplit(":", 1)[1] == image["RepoTags"][0].rsplit(":", 1)[1]


def run_options():
    """Resource limits no higher than this process's own (a runtime cannot raise them where
    root lacks CAP_SYS_RESOURCE, and its defaults may be higher), and the host's loopback."""
    _, nofile = resource.getrlimit(resource.RLIMIT_NOFILE)
    nproc, _ = resource.getrlimit(resource.RLIMIT_NPROC)
    nproc = 4096 if nproc == resource.RLIM_INFINITY else min(nproc, 4096)
    return ["--network", "host", "--ulimit", f"nofile={nofile}:{nofile}", "--ulimit", f"nproc={nproc}:{nproc}"]


@pytest.fixture(scope="module")
def runtime(built, image):
    """podman's arguments for a runtime that starts containers here, or None: crun cannot on a
    host with a hybrid cgroup hierarchy, runc may."""
    reasons = []
    for choice in ([], ["--runtime", "runc"]):
        if choice and shutil.which("runc") is None:
            continue
        r = subprocess.run(built.podman + choice + ["run", "--rm", *run_options(), built.image, "--version"],
                           capture_output=True, text=True, timeout=120)
        if r.returncode == 0 and r.stdout.startswith("tavrin-gateway "):
            return built.podman + choice
        reasons.append((r.stdout + r.stderr).strip().splitlines()[-1:])
    print(f"podman cannot start containers here: {reasons}; the gateway runs from the exported image")
    return None


def test_the_image_serves_reports_health_and_drains_on_sigterm(built, image, image_root, runtime, devserver):
    """As a pod runs it (read-only root, no capabilities, no new privileges) when podman can
    start containers here; else the gateway from the image's exported file system, with the
    image's user, directory, variables and entry point."""
    ports, overrides = loopback_overrides(devserver.port)
    if runtime is None:
        config = image["Config"]
        env = {**image_env(image), **overrides}
        proc = gateway.Process(entered(image_root, config["User"], config["WorkingDir"], config["Entrypoint"]),
                               env=env)
        health = entered(image_root, config["User"], "/", image["Healthcheck"]["Test"][1:])
        try:
            gateway.wait_for_port(ports["admin"], proc.proc)
            assert subprocess.run(health, env=env, capture_output=True, timeout=30).returncode == 0
        except Exception:
            proc.stop()
            raise
        assert serve_and_drain(proc, ports, "exported") == 0
        assert "Drained: " in proc.stderr()
        return
    env_args = [a for k, v in overrides.items() for a in ("--env", f"{k}={v}")]
    ctr = subprocess.run(runtime + ["run", "--detach", "--read-only", "--cap-drop", "all", "--security-opt",
                                    "no-new-privileges", *run_options(), *env_args, built.image],
                         capture_output=True, text=True, check=True, timeout=120).stdout.strip()
    try:
        gateway.wait_for_port(ports["server"])
        assert asyncio.run(one_call(f"ws://127.0.0.1:{ports['server']}/rpc", "image"))["body"] == {"result": "image"}
        r = subprocess.run(runtime + ["healthcheck", "run", ctr], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        pid = subprocess.run(runtime + ["inspect", "-f", "{{.State.Pid}}", ctr], capture_output=True, text=True,
                             check=True).stdout.strip()
        with open(f"/proc/{pid}/status") as f:
            uids = re.search(r"^Uid:\s+(.*)$", f.read(), re.M)[1].split()
        assert set(uids) == {image["Config"]["User"].split(":")[0]}
        # podman stop: the image's STOPSIGNAL, SIGKILL only after the time-out given.
        subprocess.run(runtime + ["stop", "-t", "30", ctr], capture_output=True, check=True, timeout=60)
        code = subprocess.run(runtime + ["inspect", "-f", "{{.State.ExitCode}}", ctr], capture_output=True,
                              text=True, check=True).stdout.strip()
        r = subprocess.run(runtime + ["logs", ctr], capture_output=True, text=True)
        logs = r.stdout + r.stderr
    finally:
        subprocess.run(runtime + ["rm", "-f", ctr], capture_output=True, timeout=60)
    assert code == "0" and "Drained: " in logs, logs
