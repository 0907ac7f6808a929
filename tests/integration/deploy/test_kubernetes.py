"""deploy/kubernetes: the manifests read as Kubernetes would, and every port, path and timing
they name checked against a gateway run with the ConfigMap's configuration.

The gateway runs on loopback: CONFIGURATOR_SERVER_IP/PORT, CONFIGURATOR_ADMIN_IP/PORT and
CONFIGURATOR_GRPC_SERVERCONFIG_IP/PORT move its listeners to free loopback ports and its
backend to the development API server; everything else is the ConfigMap's. The ports the
manifests name are checked against the configuration as tavrin-check reads it without
those overrides, which is what the gateway binds in a pod."""

import asyncio
import glob
import json
import os
import re
import signal
import subprocess
import time
import urllib.error
import urllib.request

import pytest
import websockets

import gateway
import proxies

yaml = pytest.importorskip("yaml", reason="python3-yaml is not installed (scripts/setup installs it)")

MANIFESTS = os.path.join(proxies.DEPLOY, "kubernetes")
CHECK = os.path.join(gateway.BUILD, "tavrin-check")


def manifests():
    """{kind: object} of every document in deploy/kubernetes, one object per kind."""
    objects = {}
    for path in sorted(glob.glob(os.path.join(MANIFESTS, "*.yaml"))):
        with open(path) as f:
            for doc in yaml.safe_load_all(f):
                if doc:
                    assert doc["kind"] not in objects, f"two {doc['kind']} objects"
                    objects[doc["kind"]] = doc
    return objects


@pytest.fixture(scope="module")
def objects():
    return manifests()


def desired(obj):
    """A Kubernetes object's (or pod template's) desired state: its one key beside
    apiVersion, kind and metadata."""
    (key,) = set(obj) - {"apiVersion", "kind", "metadata"}
    return obj[key]


def pod(objects):
    return desired(desired(objects["Deployment"])["template"])


def container(objects):
    (c,) = pod(objects)["containers"]
    return c


def container_env(objects):
    """The container's plain variables (valueFrom ones need a cluster)."""
    return {e["name"]: e["value"] for e in container(objects).get("env", []) if "value" in e}


def config_text(objects):
    """The one file of the ConfigMap the Deployment mounts, and where it is mounted."""
    (mount,) = container(objects)["volumeMounts"]
    (volume,) = [v for v in pod(objects)["volumes"] if v["name"] == mount["name"]]
    assert volume["configMap"]["name"] == objects["ConfigMap"]["metadata"]["name"]
    assert list(objects["ConfigMap"]["data"]) == ["config.json"]
    return objects["ConfigMap"]["data"]["config.json"], mount


@pytest.fixture(scope="module")
def effective(objects, tmp_path_factory):
    """The ConfigMap's configuration as the gateway reads it in the pod: files, the
    container's variables, defaults (tavrin-check prints it)."""
    text, _ = config_text(objects)
    workdir = tmp_path_factory.mktemp("check")
    (workdir / "config.json").write_text(text)
    r = subprocess.run([CHECK], cwd=workdir, env=gateway.clean_env(**container_env(objects)),
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    return json.loads(r.stdout)


def test_objects_select_the_deployments_pods(objects):
    assert {k: o["apiVersion"] for k, o in objects.items()} == {
        "ConfigMap": "v1", "Deployment": "apps/v1", "Service": "v1", "PodDisruptionBudget": "policy/v1"}
    deployment, budget = desired(objects["Deployment"]), desired(objects["PodDisruptionBudget"])
    labels = deployment["template"]["metadata"]["labels"]
    for selector in (deployment["selector"]["matchLabels"], desired(objects["Service"])["selector"],
                     budget["selector"]["matchLabels"]):
        assert selector.items() <= labels.items(), selector
    # One pod at a time may go, by a rolling update or an eviction.
    assert deployment["strategy"]["rollingUpdate"]["maxUnavailable"] == 0
    assert budget["maxUnavailable"] == 1 < deployment["replicas"]


def test_the_configuration_is_mounted_where_the_gateway_reads_it(objects):
    _, mount = config_text(objects)
    with open(os.path.join(proxies.DEPLOY, "systemd", "tavrin-gateway.service")) as f:
        workdir = re.search(r"^WorkingDirectory=(\S+)$", f.read(), re.M)[1]
    assert mount["mountPath"] == workdir and mount["readOnly"] is True


def test_the_image_is_this_version(objects):
    version = subprocess.run([gateway.GATEWAY, "--version"], capture_output=True, text=True,
                             check=True).stdout.split()[1]
    assert container(objects)["image"].rsplit(":", 1)[1] == version


def container_port(objects, port):
    """A probe's or a Service's port, by name or number, as the container's port number."""
    ports = {p["name"]: p["containerPort"] for p in container(objects)["ports"]}
    if isinstance(port, str):
        assert port in ports, (port, ports)
        return ports[port]
    assert port in ports.values(), (port, ports)
    return port


def test_ports_named_are_the_configured_listeners(objects, effective):
    assert sorted(p["containerPort"] for p in container(objects)["ports"]) == sorted(
        [effective["server"]["Port"], effective["admin"]["Port"]])
    # Every pod port is reachable from outside the pod: no listener on loopback.
    assert effective["server"]["Ip"] == effective["admin"]["Ip"] == "0.0.0.0"
    (service_port,) = desired(objects["Service"])["ports"]
    assert container_port(objects, service_port["targetPort"]) == effective["server"]["Port"]
    for probe in ("readinessProbe", "livenessProbe"):
        assert container_port(objects, container(objects)[probe]["httpGet"]["port"]) == effective["admin"]["Port"]
    annotations = desired(objects["Deployment"])["template"]["metadata"]["annotations"]
    assert int(annotations["prometheus.io/port"]) == effective["admin"]["Port"]


def prestop_seconds(objects):
    command = container(objects)["lifecycle"]["preStop"]["exec"]["command"]
    assert command[0] == "/bin/sleep" and len(command) == 2, command
    return int(command[1])


def test_the_grace_period_outlasts_the_prestop_wait_and_the_drain(objects, effective):
    drain = effective["websocket"]["DrainTimeout"]
    # Without a drain, SIGTERM would end the calls in flight (and PID 1 ignores it).
    assert drain > 0
    grace = pod(objects)["terminationGracePeriodSeconds"]
    assert 0 < prestop_seconds(objects) and prestop_seconds(objects) + drain < grace


def get(port, path, timeout):
    """(status, body) of a GET on the admin listener."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def probe(objects, name, local_admin):
    """Runs a probe of the Deployment against the local gateway, with its own time-out."""
    probe = container(objects)[name]
    assert probe["httpGet"].get("scheme", "HTTP") == "HTTP"
    return get(local_admin, probe["httpGet"]["path"], probe["timeoutSeconds"])


def start_from_the_configmap(objects, directory, backend_port):
    text, _ = config_text(objects)
    with open(os.path.join(directory, "config.json"), "w") as f:
        f.write(text)
    ports = {"server": gateway.free_port(), "admin": gateway.free_port()}
    env = gateway.clean_env(**container_env(objects),
                            CONFIGURATOR_SERVER_IP="127.0.0.1", CONFIGURATOR_SERVER_PORT=str(ports["server"]),
                            CONFIGURATOR_ADMIN_IP="127.0.0.1", CONFIGURATOR_ADMIN_PORT=str(ports["admin"]),
                            CONFIGURATOR_GRPC_SERVERCONFIG_IP="127.0.0.1",
                            CONFIGURATOR_GRPC_SERVERCONFIG_PORT=str(backend_port))
    return gateway.Process([gateway.GATEWAY], cwd=directory, env=env), ports


async def call_across_the_drain(url, proc, devserver, admin, objects):
    """A call in flight when SIGTERM comes: the probes during the drain, then its answer and
    the 1001 close."""
    async with websockets.connect(url) as ws:
        await ws.send(json.dumps({"protocol": "jsonrpc", "id": 1, "body": {"method": "delay.2000", "params": ["k"]}}))
        await asyncio.to_thread(gateway.wait_arrived, devserver, "delay.2000", 1)
        proc.proc.send_signal(signal.SIGTERM)
        await asyncio.to_thread(proc.wait_line, "Draining: ")
        during = {name: await asyncio.to_thread(probe, objects, name, admin)
                  for name in ("readinessProbe", "livenessProbe")}
        answer = json.loads(await asyncio.wait_for(ws.recv(), gateway.DEADLINE))
        with pytest.raises(websockets.ConnectionClosed) as closed:
            await asyncio.wait_for(ws.recv(), gateway.DEADLINE)
    return during, answer, closed.value.code


def test_the_gateway_answers_the_probes_and_drains_inside_the_grace_period(objects, effective, tmp_path, devserver):
    started = time.monotonic()
    proc, ports = start_from_the_configmap(objects, str(tmp_path), devserver.port)
    try:
        gateway.wait_for_port(ports["admin"], proc.proc)
        # Up before the kubelet's liveness probe gives up on a pod that is starting.
        live = container(objects)["livenessProbe"]
        assert time.monotonic() - started < live["failureThreshold"] * live["periodSeconds"]
        assert probe(objects, "livenessProbe", ports["admin"]) == (200, "ok")
        gateway.wait_for_port(ports["server"], proc.proc)
        assert probe(objects, "readinessProbe", ports["admin"]) == (200, "ready")
        annotations = desired(objects["Deployment"])["template"]["metadata"]["annotations"]
        status, metrics = get(ports["admin"], annotations["prometheus.io/path"], 5)
        assert status == 200 and "tavrin_websocket_clients" in metrics

        # The kubelet's order: preStop, then SIGTERM, then SIGKILL once the grace period is over.
        signalled = time.monotonic()
        during, answer, code = asyncio.run(call_across_the_drain(
            f"ws://127.0.0.1:{ports['server']}/rpc", proc, devserver, ports["admin"], objects))
        assert proc.wait(effective["websocket"]["DrainTimeout"] + 5) == 0
        drained = time.monotonic() - signalled
    finally:
        proc.stop()
    # Out of the endpoints while draining, and not restarted for it.
    assert during == {"readinessProbe": (503, "draining"), "livenessProbe": (200, "ok")}
    assert answer["body"] == {"result": "k"} and code == 1001
    grace = pod(objects)["terminationGracePeriodSeconds"]
    assert drained <= effective["websocket"]["DrainTimeout"] < grace - prestop_seconds(objects)
