"""Hostile repositories and arguments: limits are recorded, credentials stay hidden, bad input is refused."""

import json
import subprocess
import sys

import pytest

import _vornask as v
from conftest import SANITIZED, WIND_DOWN_SCALE


@pytest.mark.parametrize(
    "fn, rest",
    [
        ("build_diff_context", ("HEAD",)),
        ("build_locate", ("HEAD",)),
        ("build_impact", ("HEAD",)),
        ("compute_scored_state", ("HEAD",)),
        ("get_raw_diff_text", ("HEAD",)),
        ("resolve_diff_range", ("HEAD",)),
        ("withheld_paths", ([".env"],)),
        ("build_project_graph", ()),
    ],
)
def test_root_with_a_nul_byte_is_refused(repo, fn, rest):
    # Cut at the NUL, the text would name the repository's parent directory.
    with pytest.raises(ValueError, match="^embedded null byte$"):
        getattr(v, fn)(repo.path + "\0/elsewhere", *rest)


def test_window_older_than_the_epoch_is_a_range_error(repo):
    for window in ("999999999w", "1000000d"):
        with pytest.raises(v.GitError, match=f"^invalid diff range: {window}$"):
            v.build_diff_context(repo.path, window)
        with pytest.raises(v.GitError, match=f"^invalid diff range: {window}$"):
            v.resolve_diff_range(repo.path, window)
    # A window within the epoch's age before every commit still means "everything".
    assert v.build_diff_context(repo.path, "2600w")["changed_files"]


def test_changed_file_over_the_blob_reader_limit_is_named(repo):
    big = "".join(f"value_{i} = {i}\n" for i in range(1_600_000))  # about 25 MB
    assert len(big) > 24_000_000
    repo.write("src/big.py", big)
    repo.commit("a large module")
    doc = v.build_diff_context(repo.path, "HEAD~1..HEAD")
    coverage = doc["coverage"]
    assert coverage["status"] == "partial"
    assert "file_too_large" in coverage.get("limit_reasons", [])
    assert {"path": "src/big.py", "reason": "file_too_large"} in coverage["limited_files"]


KEY = "AKIAQWERTYUIOPASDFGH"  # shaped like an access-key id


def test_a_symbol_holding_an_access_key_is_redacted_everywhere(repo):
    repo.write("src/keys.py", f"def {KEY}():\n    return 1\n\n\ndef caller():\n    return {KEY}()\n")
    repo.write("docs/notes.md", f"# Notes\n\n## {KEY} rotation\n\nRotate the key.\n")
    repo.commit("keys")
    repo.write("src/keys.py", f"def {KEY}():\n    return 2\n\n\ndef caller():\n    return {KEY}()\n")
    repo.write("docs/notes.md", f"# Notes\n\n## {KEY} rotation\n\nRotate the key twice.\n")

    def check(doc):
        text = json.dumps(doc)
        assert KEY not in text
        assert "[REDACTED:aws_access_key]" in text
        assert "aws_access_key" in doc["redactions"]["categories"]
        return doc

    doc = check(v.build_diff_context(repo.path, "HEAD"))
    symbols = [f.get("symbol") for f in doc["fragments"]]
    assert "[REDACTED:aws_access_key]" in symbols
    assert any(s and "[REDACTED:aws_access_key] rotation" in s for s in symbols)
    bare = check(v.build_diff_context(repo.path, "HEAD", no_content=True))
    # Without content, the symbols alone are counted.
    assert bare["redactions"]["count"] >= 2 and all("content" not in f for f in bare["fragments"])
    check(v.build_diff_context(repo.path, "HEAD", full=True))
    check(v.select_with_params(v.compute_scored_state(repo.path, "HEAD"), budget_tokens=5000))
    locate = json.loads(v.build_locate(repo.path, "HEAD", budget_tokens=5000))
    check(locate)
    assert "[REDACTED:aws_access_key]" in [i.get("symbol") for i in locate["items"]]

    impact = v.build_impact(repo.path, "HEAD")
    assert KEY not in impact and KEY not in v.build_impact(repo.path, "HEAD", markdown=True)

    pg = v.build_project_graph(repo.path)
    exports = [v.graph_to_json_string(pg), v.graph_to_graphml_string(pg), json.dumps(v.graph_summary(pg)),
               v.to_mermaid(v.quotient_graph(pg, "fragment")), json.dumps(v.hotspots(pg))]
    for text in exports:
        assert KEY not in text
    assert "[REDACTED:aws_access_key]" in exports[0]


# The peak is read from VmHWM: ru_maxrss would also count the forked copy of
# the test process from before the exec.
LARGE_TIMEOUT = 5
LARGE_RUN = r"""
import json, sys, time
import _vornask as v
t = time.monotonic()
doc = v.build_diff_context(sys.argv[1], sys.argv[2], timeout=int(sys.argv[3]))
secs = time.monotonic() - t
with open("/proc/self/status") as f:
    peak = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
print(json.dumps({"secs": secs, "rss": peak, "coverage": doc["coverage"]}))
"""


def test_a_50_mb_added_file_keeps_the_deadline(repo):
    lines = (f"value_{i} = compute({i}, 's{i}')\n" for i in range(1_300_000))
    repo.write("src/huge.py", "".join(lines))
    assert (repo.root / "src/huge.py").stat().st_size > 50_000_000
    repo.commit("a huge module")
    # A process of its own, so that its peak memory is the run's.
    out = subprocess.run([sys.executable, "-c", LARGE_RUN, repo.path, "HEAD~1..HEAD", str(LARGE_TIMEOUT)],
                         check=True, capture_output=True, text=True, timeout=120)
    got = json.loads(out.stdout)
    # The run's own deadline, and what a loaded two-core machine needs to wind down.
    assert got["secs"] < LARGE_TIMEOUT + 3 * WIND_DOWN_SCALE, got
    if not SANITIZED:
        assert got["rss"] < 500 * 2**20, got
    coverage = got["coverage"]
    assert coverage["status"] == "partial"
    # A slow machine may reach the deadline before it reaches the file; the
    # run then says so.
    limited = {"path": "src/huge.py", "reason": "file_too_large"} in coverage.get("limited_files", [])
    assert limited or "deadline" in coverage["limit_reasons"], coverage


@pytest.mark.parametrize("changed", [
    ("doc.md", "".join(f"## s{i}\ntext {i}\n" for i in range(5000))),
    ("src/Big.java", "class Big {\n" + "".join(f"void m{i}(){{}}\n" for i in range(5000)) + "}\n"),
])
def test_a_run_past_its_deadline_after_the_parse_shows_only_the_changed_file(repo, monkeypatch, changed):
    path, text = changed
    repo.write("README.md", "# r\n")
    repo.commit("base")
    repo.write(path, text)
    repo.commit("many sections")
    # Expired from the start: the changed file is still parsed and shown by
    # one fragment, and every stage after the parse ends at once.
    monkeypatch.setenv("VORNASK_TEST_DEADLINE_EXPIRED", "1")
    doc = v.build_diff_context(repo.path, "HEAD~1..HEAD", timeout=30)
    assert doc["coverage"]["status"] == "partial"
    assert "deadline" in doc["coverage"]["limit_reasons"]
    assert [f["path"] for f in doc["fragments"]] == [path]
    located = json.loads(v.build_locate(repo.path, "HEAD~1..HEAD", timeout=30))
    assert "deadline" in located["coverage"]["limit_reasons"]
    assert [i["path"] for i in located["items"]] == [path]
    # Nothing linked the file before the deadline, and the confidence says so.
    assert located["coverage"]["zero_edge_files"] == [path]
    assert located["coverage"]["confidence"] == 0.0
    impact = json.loads(v.build_impact(repo.path, "HEAD~1..HEAD", timeout=30))
    assert "deadline" in impact["limits"]
    assert impact["changed"] == []
