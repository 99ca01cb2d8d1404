"""Files and folders named like credentials, end to end: every document, dump
and export shows them redacted, while the run still reads, links and finds
them by their real names."""

import json

import pytest

import _vornask as v

KEY = "AKIAQWERTYUIOPASDFGH"
OTHER_KEY = "AKIAZXCVBNMLKJHGFDSA"
KEY_FILE = f"dir_{KEY}/{KEY}.py"
SHOWN = "dir_[REDACTED:aws_access_key]/[REDACTED:aws_access_key].py"

TOTALS_PY = """\
def compute_total(items):
    total = 0
    for item in items:
        total += item
    return total
"""

CALLER_PY = f"""\
from dir_{KEY}.{KEY} import compute_total


def report(items):
    return compute_total(items)


def summary(items):
    return compute_total(items) + 1
"""


@pytest.fixture
def key_repo(repo):
    """The key-named module, called from src/report.py, changed in the working
    tree, with an untracked key-named file beside it."""
    repo.write(KEY_FILE, TOTALS_PY)
    repo.write("src/report.py", CALLER_PY)
    repo.commit("add totals")
    repo.write(KEY_FILE, TOTALS_PY.replace("total += item", "total += item * 2"))
    repo.write(f"{OTHER_KEY}.py", "def spare():\n    return 1\n")
    return repo


def _no_key(text):
    assert KEY not in text and OTHER_KEY not in text, text


def test_context_document(key_repo, tmp_path, monkeypatch):
    dump = tmp_path / "provenance.jsonl"
    monkeypatch.setenv("VORNASK_PROVENANCE_DUMP", str(dump))
    doc = v.build_diff_context(key_repo.path, "HEAD")
    _no_key(json.dumps(doc, ensure_ascii=False))
    assert SHOWN in doc["changed_files"]
    change = next(c for c in doc["changes"] if c["path"] == SHOWN)
    assert change["represented"] is True
    assert any(f["path"] == SHOWN and f.get("role") == "changed" for f in doc["fragments"])
    # The caller was found through the real module name.
    assert any(f["path"] == "src/report.py" for f in doc["fragments"])

    lines = dump.read_text().splitlines()
    assert lines
    _no_key("\n".join(lines))
    assert any(json.loads(line)["path"] == SHOWN for line in lines)

    # The raw diff, which redacted these names already, agrees.
    patch, _, _ = v.get_raw_diff_text(key_repo.path, "HEAD")
    _no_key(patch)


def test_locate_document(key_repo):
    text = v.build_locate(key_repo.path, "HEAD")
    _no_key(text)
    doc = json.loads(text)
    assert SHOWN in doc["changed_files"]
    assert any(item["path"] == SHOWN for item in doc["items"])


def test_impact_document_and_markdown(key_repo):
    doc = json.loads(v.build_impact(key_repo.path, "HEAD"))
    _no_key(json.dumps(doc, ensure_ascii=False))
    assert doc["changed_files"] == [SHOWN]
    assert doc["untracked_files"] == ["[REDACTED:aws_access_key].py"]
    (definition,) = [d for d in doc["changed"] if d.get("symbol") == "compute_total"]
    assert definition["path"] == SHOWN
    assert {c["symbol"] for c in definition["callers"]} == {"report", "summary"}

    text = v.build_impact(key_repo.path, "HEAD", markdown=True)
    _no_key(text)
    assert f"- {SHOWN}::compute_total (1-5)" in text
    assert "src/report.py::report" in text


def test_graph_analytics_and_exports(key_repo):
    pg = v.build_project_graph(key_repo.path)
    shown = [name for name, *_ in v.hotspots(pg, top=50)]
    shown += [m.name for level in ("file", "directory") for m in v.coupling_metrics(pg, level=level)]
    assert "dir_[REDACTED:aws_access_key]" in shown
    for level in ("fragment", "file", "directory"):
        shown.append(v.to_mermaid(v.quotient_graph(pg, level=level)))
        shown.append(v.graph_to_json_string(pg, level=level))
        shown.append(v.graph_to_graphml_string(pg, level=level))
        shown.append(json.dumps(v.graph_summary(pg, top_n=50, level=level), ensure_ascii=False))
    for text in shown:
        _no_key(text)
    nodes = json.loads(v.graph_to_json_string(pg, level="file"))["nodes"]
    assert SHOWN in {n["id"] for n in nodes}
