"""Every pinned npm package runs on Debian 12's Node (18.19): the `engines` of each package in
each package-lock.json of the tree accept it, so scripts/setup on a stock machine works."""

import json
import os
import re
from pathlib import Path

import pytest

ROOT = Path(os.environ.get("TAVRIN_ROOT", Path(__file__).resolve().parents[2]))
NODE = (18, 19, 0)  # nodejs in Debian 12 (bookworm)
SKIP_DIRS = {"node_modules", ".git"}


def lock_files():
    found = []
    for dirpath, dirnames, filenames in os.walk(ROOT):
        dirnames[:] = [d for d in dirnames if d not in SKIP_DIRS and not d.startswith("build")]
        if "package-lock.json" in filenames:
            found.append(Path(dirpath) / "package-lock.json")
    return sorted(found)


def parse_version(text):
    """(major, minor, patch, parts given) with x and * as wildcards."""
    parts = re.sub(r"^[v=]", "", text).split("-")[0].split(".")
    given = [p for p in parts if p not in ("x", "X", "*", "")]
    nums = [int(p) for p in given] + [0] * (3 - len(given))
    return tuple(nums[:3]), len(given)


def bump(version, index):
    v = list(version)
    v[index] += 1
    for i in range(index + 1, 3):
        v[i] = 0
    return tuple(v)


def comparator_ok(comparator, node):
    m = re.fullmatch(r"(>=|<=|>|<|=|\^|~)?(.+)", comparator)
    op, (version, given) = m[1] or "", parse_version(m[2])
    if op in ("", "=") and given < 3:  # 6.* or 6: that major (and minor)
        return version <= node < bump(version, max(given - 1, 0)) if given else True
    if op in ("", "="):
        return node == version
    if op == "^":
        first = next((i for i, n in enumerate(version) if n), min(given, 3) - 1 if given else 0)
        return version <= node < bump(version, min(first, 2))
    if op == "~":
        return version <= node < bump(version, 1 if given >= 2 else 0)
    return {">=": node >= version, ">": node > version, "<=": node <= version, "<": node < version}[op]


def satisfies(range_text, node=NODE):
    for alternative in range_text.split("||"):
        # ">= 10" is ">=10"; a hyphen range "a - b" is ">=a <=b".
        alt = re.sub(r"([<>=^~]+)\s+", r"\1", alternative.strip())
        alt = re.sub(r"^(\S+)\s+-\s+(\S+)$", r">=\1 <=\2", alt)
        if all(comparator_ok(c, node) for c in alt.split() if c not in ("*", "")):
            return True
    return False


@pytest.mark.parametrize("range_text, ok", [
    (">=18", True), (">=20", False), (">=14.17", True), (">= 10.*", True), ("6.* || 8.* || >= 10.*", True),
    ("^18.0.0", True), ("^18.20.0", False), ("^20", False), ("~18.19.0", True), ("18.x", True),
    (">=12 <18", False), (">=16 <19", True), ("*", True), ("16 - 20", True), ("<18.19.0", False),
])
def test_range_reading(range_text, ok):
    assert satisfies(range_text) == ok


@pytest.mark.parametrize("lock", lock_files(), ids=lambda p: str(p.relative_to(ROOT)))
def test_every_locked_package_accepts_node_18(lock):
    packages = json.loads(lock.read_text()).get("packages", {})
    assert packages, f"{lock}: no packages (lockfileVersion 2 or 3 expected)"
    refused = {}
    for name, meta in packages.items():
        engines = meta.get("engines")
        node = engines.get("node") if isinstance(engines, dict) else None
        if node and not satisfies(node):
            refused[name or "(the folder itself)"] = f"{meta.get('version')} wants node {node}"
    assert not refused, f"{lock.relative_to(ROOT)}: not for Node {'.'.join(map(str, NODE))}: {refused}"


def test_the_tree_has_lock_files():
    assert lock_files(), "no package-lock.json found"
