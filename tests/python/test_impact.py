"""build_impact end to end: the document, the markdown report and its errors."""

import json
import os

import pytest

import _vornask as v


def _doc(**members):
    base = {"schema": "vornask.impact.v1", "name": "proj"}
    base.update(members)
    return json.dumps(base, separators=(",", ":"), ensure_ascii=False)


CLEAN_HEAD_MD = (
    "vornask impact for uncommitted changes: 0 changed file(s), 0 caller(s) outside the diff\n"
    "No changes to analyse. The working tree matches HEAD; HEAD~1..HEAD is the last commit.\n"
)


@pytest.mark.parametrize(
    "rng, document, markdown",
    [
        (
            "HEAD",
            _doc(range="HEAD", changed_files=[], changed=[], empty=True, tests_known=False),
            CLEAN_HEAD_MD,
        ),
        (
            "",
            _doc(changed_files=[], changed=[], empty=True, tests_known=False),
            CLEAN_HEAD_MD,
        ),
        (
            "main..topic",
            _doc(range="main..topic", changed_files=[], changed=[], empty=True, tests_known=False),
            "vornask impact for main..topic: 0 changed file(s), 0 caller(s) outside the diff\n"
            "No changes to analyse.\n",
        ),
    ],
)
def test_clean_repository_exact_answers(repo, rng, document, markdown):
    repo.git("branch", "topic")
    assert v.build_impact(repo.path, rng) == document
    assert v.build_impact(repo.path, rng, markdown=True) == markdown


def test_working_tree_change_lists_its_files(repo):
    with open(os.path.join(repo.path, "src/util.py"), encoding="utf-8") as f:
        util = f.read()
    repo.write("src/util.py", util + "\n\ndef lonely():\n    return 3\n")
    repo.write("src/extra.py", "def extra():\n    return 1\n")
    repo.remove("README.md")
    doc = json.loads(v.build_impact(repo.path, "HEAD"))
    assert list(doc) == ["schema", "name", "range", "changed_files", "untracked_files", "deleted_files",
                         "changed", "empty", "tests_known", "untested_definitions", "untested_unlisted"]
    assert doc["changed_files"] == ["src/util.py"]
    assert doc["untracked_files"] == ["src/extra.py"]
    assert doc["deleted_files"] == ["README.md"]
    # The project has tests and nothing links these two to one: without
    # callers or history they are only listed as untested.
    assert doc["tests_known"] is True
    assert doc["untested_unlisted"] == ["src/extra.py::extra (1-2)", "src/util.py::lonely (12-13)"]
    assert doc["empty"] is True
    md = v.build_impact(repo.path, "HEAD", markdown=True)
    assert md == (
        "vornask impact for uncommitted changes: 2 changed file(s) (1 deleted), 1 untracked, "
        "0 caller(s) outside the diff, 0 without a static test link, "
        "2 changed definition(s) without a static test link\n"
        "No resolved static callers outside the diff in the analysed scope.\n"
        "Changed, nothing calls them, no static test link:\n"
        "  - src/extra.py::extra (1-2)\n"
        "  - src/util.py::lonely (12-13)\n"
    )


def test_lock_file_change_is_not_empty(repo):
    repo.write("poetry.lock", "a\n")
    repo.commit("lock")
    repo.write("poetry.lock", "b\n")
    doc = json.loads(v.build_impact(repo.path, "HEAD"))
    assert doc["lockfile_changes"] == ["poetry.lock"]
    assert doc["empty"] is False
    md = v.build_impact(repo.path, "HEAD", markdown=True)
    assert md.endswith(
        "Lock files changed (dependency versions moved; what that reaches is not traced):\n  - poetry.lock\n"
    )


@pytest.mark.parametrize("budget", [None, 0, -5, 2**40])
def test_budget_values_are_accepted(repo, budget):
    repo.write("src/util.py", "def helper(args):\n    return 3\n")
    doc = json.loads(v.build_impact(repo.path, "HEAD", budget=budget))
    assert doc["changed_files"] == ["src/util.py"]


def test_budget_bounds_a_change_of_a_hundred_files(repo):
    # Each new module holds functions nothing calls or tests, so the report
    # lists them without callers: no caller is left for fitting to drop.
    for i in range(100):
        body = "".join(f"def unused_{i}_{j}(value):\n    return value + {j}\n\n\n" for j in range(3))
        repo.write(f"src/gen/module_{i:03}.py", body)
    repo.commit("a hundred modules")
    whole = json.loads(v.build_impact(repo.path, "HEAD~1..HEAD", budget=-1))
    assert len(whole["untested_unlisted"]) == 300
    for budget in (500, 2000):
        text = v.build_impact(repo.path, "HEAD~1..HEAD", budget=budget)
        assert v.count_tokens(text) <= budget
        doc = json.loads(text)
        assert len(doc["changed_files"]) + doc["changed_files_omitted"] == 100
        kept = doc.get("untested_unlisted", [])
        assert kept == whole["untested_unlisted"][: len(kept)]
        assert len(kept) + doc["untested_unlisted_omitted"] == 300
        md = v.build_impact(repo.path, "HEAD~1..HEAD", markdown=True, budget=budget)
        assert v.count_tokens(md) <= budget
        assert md.startswith("vornask impact for HEAD~1..HEAD: 100 changed file(s)")


def test_symbol_run(repo):
    doc = json.loads(v.build_impact(repo.path, "", symbol="helper"))
    assert doc["symbol"] == "helper"
    assert "range" not in doc
    assert doc["changed_files"] == ["src/util.py"]
    md = v.build_impact(repo.path, "", symbol="helper", markdown=True)
    # main in src/app.py and the test that calls it
    assert md.startswith("vornask impact for symbol helper: 1 definition(s), 2 caller(s)")
    assert [c["symbol"] for c in doc["changed"]] == ["helper"]


def test_symbol_errors(repo):
    with pytest.raises(LookupError) as info:
        v.build_impact(repo.path, "", symbol="no_such_symbol_xyz")
    assert str(info.value).startswith("no definition of no_such_symbol_xyz found")
    with pytest.raises(ValueError) as info:
        v.build_impact(repo.path, "", symbol="a b")
    assert str(info.value) == "--symbol takes NAME, PATH:NAME or a qualified Owner.NAME, got a b"


def test_not_a_repository_is_a_git_error(empty_dir):
    with pytest.raises(v.GitError, match="^not a git repository: "):
        v.build_impact(str(empty_dir), "HEAD")


@pytest.mark.parametrize("symbol", [None, "helper"])
def test_timeouts_past_the_clock_mean_no_deadline(repo, symbol):
    # Saturated like every other entry point's timeout, not refused.
    want = json.loads(v.build_impact(repo.path, "HEAD", symbol=symbol))
    for timeout in (10**10, 2**64 - 1):
        got = json.loads(v.build_impact(repo.path, "HEAD", timeout=timeout, symbol=symbol))
        assert got == want, timeout


def _markers():
    seen = os.path.join(os.environ["VORNASK_CACHE_DIR"], "vornask", "seen")
    if not os.path.isdir(seen):
        return {}
    out = {}
    for name in os.listdir(seen):
        with open(os.path.join(seen, name), encoding="utf-8") as f:
            out[name] = f.read()
    return out


def test_manual_run_marks_the_change_reviewed(repo, monkeypatch):
    seen = os.path.join(os.environ["VORNASK_CACHE_DIR"], "vornask", "seen")
    # A change that reaches nothing is marked with an empty text.
    with open(os.path.join(repo.path, "src/util.py"), encoding="utf-8") as f:
        util = f.read()
    repo.write("src/util.py", util + "\n\ndef lonely():\n    return 0\n")
    v.build_impact(repo.path, "HEAD")
    assert list(_markers().values()) == [""]

    # One that reaches something is marked with its report's headline.
    repo.git("checkout", "-q", "--", ".")
    repo.write("poetry.lock", "a\n")
    repo.commit("lock")
    repo.write("poetry.lock", "b\n")
    md = v.build_impact(repo.path, "HEAD", markdown=True)
    markers = _markers()
    assert len(markers) == 2
    name = next(n for n, t in markers.items() if t)
    assert name.startswith("id-") and len(name) == 3 + 16
    assert markers[name] == md.splitlines()[0]

    # Filtered or symbol runs, and runs with the marker switched off, write none.
    for n in markers:
        os.remove(os.path.join(seen, n))
    v.build_impact(repo.path, "HEAD", paths=["src"])
    v.build_impact(repo.path, "", symbol="helper")
    monkeypatch.setenv("VORNASK_NO_MARKER", "")
    v.build_impact(repo.path, "HEAD")
    assert _markers() == {}
