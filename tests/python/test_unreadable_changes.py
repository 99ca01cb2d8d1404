"""A changed file the run could not read is never reported as fully analysed, and every document says why."""

import json

import pytest

import _vornask as v

# Bytes no parser reads as the source they claim to be.
UNREADABLE = {
    "nul": b"def other():\n    return 2\x00\x00\n",
    "utf16": "def other():\n    return 2\n".encode("utf-16"),
}


def documents(root, rng):
    """The run's limit reasons and limited files as each document states them."""
    ctx = v.build_diff_context(root, rng)["coverage"]
    scored = v.select_with_params(v.compute_scored_state(root, rng))["coverage"]
    located = json.loads(v.build_locate(root, rng))
    impact = json.loads(v.build_impact(root, rng))
    return {
        "context": (ctx["status"], ctx.get("limit_reasons", []), ctx.get("limited_files", [])),
        "scored state": (scored["status"], scored.get("limit_reasons", []), scored.get("limited_files", [])),
        "locate": located.get("status", "complete"),
        "locate reasons": located.get("limit_reasons", located.get("coverage", {}).get("limit_reasons", [])),
        "impact": impact.get("limits", []),
    }


def assert_reported(docs, path, reason):
    for name in ("context", "scored state"):
        status, reasons, files = docs[name]
        assert status == "partial", (name, docs[name])
        assert reason in reasons, (name, docs[name])
        assert {"path": path, "reason": reason} in files, (name, docs[name])
    assert reason in docs["impact"], docs["impact"]
    assert "read_failed" not in docs["impact"] or reason == "read_failed", docs["impact"]


@pytest.mark.parametrize("kind", sorted(UNREADABLE))
@pytest.mark.parametrize("committed", [False, True], ids=["working tree", "A..B"])
@pytest.mark.parametrize("alone", [True, False], ids=["only change", "beside a readable change"])
def test_a_changed_source_file_that_is_no_text_is_named(repo, kind, committed, alone):
    repo.write("src/other.py", "def other():\n    return 1\n")
    repo.commit("other")
    (repo.root / "src/other.py").write_bytes(UNREADABLE[kind])
    if not alone:
        repo.write("src/util.py", "def helper(args):\n    return 3\n")
    if committed:
        repo.commit("unreadable")
    rng = "HEAD~1..HEAD" if committed else ""
    assert_reported(documents(repo.path, rng), "src/other.py", "non_utf8_content")
    # What the file held before is not shown as the change.
    ctx = v.build_diff_context(repo.path, rng)
    assert not [f for f in ctx.get("fragments", []) if f["path"] == "src/other.py"]


def test_a_changed_file_whose_name_is_no_utf8_is_read_under_that_name(repo):
    shown = b"src/caf\xe9.py".decode("utf-8", "surrogateescape")  # as os.fsdecode gives it
    (repo.root / shown).write_bytes(b"def z():\n    return 1\n")
    repo.commit("latin-1 name")
    (repo.root / shown).write_bytes(b"def z():\n    return 2\n")
    for rng in ("", "HEAD"):
        docs = documents(repo.path, rng)
        assert docs["context"][0] == docs["scored state"][0] == "complete", docs
        assert "read_failed" not in docs["impact"], docs
        ctx = v.build_diff_context(repo.path, rng)
        assert [c["path"] for c in ctx["changes"]] == [shown]
        assert any(f["path"] == shown and f.get("role") == "changed" for f in ctx["fragments"])


def test_a_binary_asset_limits_nothing(repo):
    (repo.root / "logo.png").write_bytes(b"\x89PNG\r\n\x1a\n\x00\x00")
    repo.commit("logo")
    (repo.root / "logo.png").write_bytes(b"\x89PNG\r\n\x1a\n\x00\x01")
    ctx = v.build_diff_context(repo.path, "")["coverage"]
    assert ctx["status"] == "complete", ctx
