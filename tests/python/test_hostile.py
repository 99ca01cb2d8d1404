"""Hostile repositories and arguments: limits are recorded, credentials stay hidden, bad input is refused."""

import pytest

import _vornask as v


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
