"""deploy/prometheus: the alerting rules as Prometheus reads them, against a real gateway's metrics."""

import os
import re
import subprocess

import pytest

import cluster
import proxies

RULES = os.path.join(proxies.DEPLOY, "prometheus", "tavrin-alerts.yml")


def test_promtool_accepts_the_rules():
    promtool = proxies.find_program("promtool")
    if promtool is None:
        pytest.skip("promtool is not installed (scripts/setup installs prometheus on Debian)")
    r = subprocess.run([promtool, "check", "rules", RULES], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


def test_every_metric_of_the_rules_is_served(tmp_path, devserver):
    g = cluster.Gateway("gw", str(tmp_path), devserver.port, {})
    # The push families are on the page only with the push API on.
    key = tmp_path / "push.key"
    key.write_text("prometheus-test-key-0123456789\n")
    g.config["push"] = {"ApiKeyFile": str(key)}
    g.start()
    try:
        page = g.admin("/metrics")[1]
    finally:
        g.stop()
    served = set(re.findall(r"^# TYPE (\w+) ", page, re.M))
    with open(RULES) as f:
        used = set(re.findall(r"\b((?:tavrin|process)_\w+?)(?:_bucket)?\b", f.read()))
    assert used and used <= served, used - served
