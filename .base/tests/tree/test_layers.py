"""docs/ARCHITECTURE.md shows the same table of modules as cmake/layers.cmake."""

import os
import re
from pathlib import Path

ROOT = Path(os.environ.get("TAVRIN_ROOT", Path(__file__).resolve().parents[2]))


def cmake_rows():
    text = re.sub(r"#.*", "", (ROOT / "cmake/layers.cmake").read_text())
    rows = {}
    for body in re.findall(r"tavrin_layer\(([^)]*)\)", text):
        module, *links = body.split()
        rows[module] = sorted(links)
    return rows


def doc_rows():
    text = (ROOT / "docs/ARCHITECTURE.md").read_text()
    section = text.split("## Modules and the direction of use", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 4 or not cells[1].startswith("`tavrin_"):
            continue
        links = [] if cells[3] == "—" else [f"tavrin_{n.strip()}" for n in cells[3].split(",")]
        rows[cells[1].strip("`")] = sorted(links)
    return rows


def test_doc_table_matches_layers():
    cmake, doc = cmake_rows(), doc_rows()
    assert cmake, "no rows read from cmake/layers.cmake"
    missing = sorted(set(cmake) - set(doc))
    extra = sorted(set(doc) - set(cmake))
    assert not missing, f"docs/ARCHITECTURE.md lacks rows for {missing} (cmake/layers.cmake has them)"
    assert not extra, f"docs/ARCHITECTURE.md has rows for {extra} that cmake/layers.cmake lacks"
    differ = {m: (doc[m], cmake[m]) for m in cmake if doc[m] != cmake[m]}
    assert not differ, f"rows differ (docs, cmake): {differ}"


def test_doc_rows_in_cmake_order():
    # The order is the direction of use, so the document keeps it too.
    assert list(doc_rows()) == list(cmake_rows())
