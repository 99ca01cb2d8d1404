"""Reading a repository runs none of its commands, writes nothing into it, and
means the same whatever git settings the caller's environment carries."""

import json
import os
import shutil
import subprocess
import threading

import pytest

import _vornask as v
from conftest import Repo


def hook_event(root, tool_input, tool="Bash"):
    return json.dumps({"session_id": "s1", "cwd": str(root), "tool_name": tool, "tool_input": tool_input})


# A working-tree change, an untracked file, a staged one and a file whose
# stat data the index holds stale: the calls below read the working tree,
# write a temporary index for the staged snapshot and list untracked files,
# each a place where git would run the repository's file-system monitor or an
# index hook, or write back the stat data it refreshed.
CALLS = {
    "context of a range": lambda root: v.build_diff_context(root, "HEAD~1..HEAD"),
    "context of the working tree": lambda root: v.build_diff_context(root, "HEAD"),
    "staged context": lambda root: v.build_diff_context(root, "staged"),
    "impact": lambda root: v.build_impact(root, "HEAD~1..HEAD"),
    "impact of the working tree": lambda root: v.build_impact(root, ""),
    "raw diff": lambda root: v.get_raw_diff_text(root, "HEAD"),
    "range": lambda root: v.resolve_diff_range(root, "1h"),
    "locate": lambda root: v.build_locate(root, "HEAD"),
    "hook on a search": lambda root: v.hook_respond("posttooluse", hook_event(root, {"pattern": "helper"}, "Grep")),
    "hook on a diff": lambda root: v.hook_respond("posttooluse", hook_event(root, {"command": "git diff"})),
}


def make_stat_stale(path):
    """Moves a file's time on, its content unchanged: git diff would refresh
    the index entry and write the index back."""
    st = path.stat()
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10_000_000_000))


@pytest.fixture
def armed_repo(repo, tmp_path):
    marker = tmp_path / "ran"
    script = f'#!/bin/sh\necho "$0 $*" >> "{marker}"\n'
    monitor = tmp_path / "fsmonitor"
    monitor.write_text(script)
    monitor.chmod(0o755)
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    for name in ("post-index-change", "post-checkout", "pre-commit", "post-commit", "reference-transaction"):
        (hooks / name).write_text(script)
        (hooks / name).chmod(0o755)
    repo.write("src/util.py", "def helper(args):\n    return 3\n")
    repo.write("src/new.py", "def fresh():\n    return 1\n")
    repo.write("src/staged.py", "def staged():\n    return 1\n")
    repo.git("add", "src/staged.py")
    make_stat_stale(repo.root / "README.md")
    repo.git("config", "core.fsmonitor", str(monitor))
    repo.git("config", "core.hooksPath", str(hooks))
    return repo, marker


def git_dir_listing(git_dir):
    """Every file of a git directory but its objects, which a snapshot may
    add, with an index's time beside its bytes."""
    out = {}
    for base, _dirs, files in os.walk(git_dir):
        for f in files:
            p = os.path.join(base, f)
            if "/objects/" in p:
                continue
            with open(p, "rb") as fh:
                out[os.path.relpath(p, git_dir)] = fh.read()
            if f == "index":
                out[os.path.relpath(p, git_dir) + " time"] = os.stat(p).st_mtime_ns
    return out


def test_no_repository_command_runs_and_nothing_is_written(armed_repo):
    repo, marker = armed_repo
    before = git_dir_listing(repo.root / ".git")
    for name, call in CALLS.items():
        call(repo.path)
        assert not marker.exists(), f"{name}: {marker.read_text()}"
        assert git_dir_listing(repo.root / ".git") == before, name


def split_index(repo, tmp_path):
    repo.git("config", "core.splitIndex", "true")
    repo.git("update-index", "--split-index")
    return repo


def linked_worktree(repo, tmp_path):
    repo.git("worktree", "add", "-q", "--detach", str(tmp_path / "linked"))
    linked = Repo.__new__(Repo)
    linked.root = tmp_path / "linked"
    return linked


def without_index(repo, tmp_path):
    fresh = Repo(tmp_path / "fresh")
    fresh.write("src/util.py", "def helper(args):\n    return 1\n")
    return fresh


@pytest.mark.parametrize("shape", [split_index, linked_worktree, without_index], ids=lambda f: f.__name__)
def test_reading_the_working_tree_leaves_the_index_as_it_was(repo, tmp_path, monkeypatch, shape):
    tree = shape(repo, tmp_path)
    tracked = shape is not without_index
    if tracked:
        tree.write("src/util.py", "def helper(args):\n    return 3\n")
        make_stat_stale(tree.root / "README.md")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    git_dir = repo.root / ".git" if tracked else tree.root / ".git"
    before = git_dir_listing(git_dir)
    for rng in ("", "HEAD") if tracked else ("",):
        doc = v.build_diff_context(tree.path, rng)
        assert [c["path"] for c in doc["changes"]] == ["src/util.py"]
        raw = v.get_raw_diff_text(tree.path, rng)[0]
        assert ("+    return 3" in raw) == tracked
        v.build_impact(tree.path, rng)
    v.hook_respond("posttooluse", hook_event(tree.root, {"pattern": "helper"}, "Grep"))
    assert git_dir_listing(git_dir) == before
    assert list(tmp.iterdir()) == []


def test_clean_filters_still_apply(repo):
    repo.write(".gitattributes", "*.py filter=upper\n")
    repo.git("config", "filter.upper.clean", "tr a-z A-Z")
    repo.git("add", "--renormalize", ".")
    repo.commit("attributes")
    # The working file differs from the commit only in what the filter cleans.
    committed = repo.git("show", "HEAD:src/util.py")
    assert committed == committed.upper()
    repo.write("src/util.py", committed.lower())
    doc = v.build_diff_context(repo.path, "HEAD")
    assert "src/util.py" not in [c["path"] for c in doc.get("changes", [])]
    repo.write("src/util.py", committed.lower() + "\n\ndef more():\n    return 1\n")
    doc = v.build_diff_context(repo.path, "HEAD")
    assert "src/util.py" in [c["path"] for c in doc.get("changes", [])]


@pytest.mark.parametrize(
    "env",
    [
        {"GIT_TRACE": "1"},
        {"GIT_TRACE": "/dev/stdout", "GIT_TRACE_SETUP": "/dev/stdout", "GIT_TRACE2": "/dev/stdout"},
        {"GIT_TRACE_PERFORMANCE": "1", "GIT_TRACE2_EVENT": "/dev/stderr", "GIT_FLUSH": "0"},
        {"GIT_REDIRECT_STDOUT": "/dev/null", "GIT_REDIRECT_STDERR": "/dev/null"},
        {"GIT_LITERAL_PATHSPECS": "1", "GIT_ICASE_PATHSPECS": "1"},
        {"GIT_GLOB_PATHSPECS": "1"},
    ],
    ids=lambda env: ",".join(env),
)
def test_the_callers_git_environment_changes_no_answer(repo, monkeypatch, env):
    repo.git("mv", "src/util.py", "src/helpers.py")
    repo.commit("rename the helpers")
    rng = "HEAD~1..HEAD"
    plain_impact = json.loads(v.build_impact(repo.path, rng))
    plain_context = v.build_diff_context(repo.path, rng)
    plain_raw = v.get_raw_diff_text(repo.path, rng)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    impact = json.loads(v.build_impact(repo.path, rng))
    assert "read_failed" not in json.dumps(impact)
    assert impact == plain_impact
    context = v.build_diff_context(repo.path, rng)
    assert context["coverage"]["status"] == plain_context["coverage"]["status"]
    assert [c["path"] for c in context["changes"]] == [c["path"] for c in plain_context["changes"]]
    assert v.get_raw_diff_text(repo.path, rng) == plain_raw
    # An error is git's message, never a trace line.
    with pytest.raises(v.GitError, match="^diff range 'nosuch..HEAD': 'nosuch' is not a revision$"):
        v.get_raw_diff_text(repo.path, "nosuch..HEAD")


def test_errors_are_git_s_own_text_whatever_the_language(empty_dir, monkeypatch):
    monkeypatch.setenv("LANGUAGE", "de")
    monkeypatch.setenv("LANG", "C.UTF-8")
    monkeypatch.setenv("GIT_TRACE", "1")
    monkeypatch.delenv("LC_ALL", raising=False)
    with pytest.raises(v.GitError, match="^not a git repository: " + str(empty_dir.resolve()) + "$"):
        v.build_diff_context(str(empty_dir), "HEAD")


def test_a_repository_that_lost_its_objects_is_named_broken(repo):
    repo.git("gc", "-q")
    for pack in (repo.root / ".git" / "objects" / "pack").glob("*.pack"):
        pack.unlink()
    for call in (
        lambda: v.build_diff_context(repo.path, "HEAD~1..HEAD"),
        lambda: v.get_raw_diff_text(repo.path, "HEAD~1..HEAD"),
        lambda: v.build_impact(repo.path, "HEAD~1..HEAD"),
    ):
        with pytest.raises(v.GitError, match="^the repository is broken: 'HEAD' names the object [0-9a-f]{40}"):
            call()


# Holds back every check-ignore child while the marker exists, so a cancel
# lands while the engine asks which paths the ignore rules withhold.
SLOW_IGNORE_GIT = """#!/bin/sh
case " $* " in
  *" check-ignore "*) [ -e "$SLOW_GIT_MARKER" ] && sleep 60 ;;
esac
exec "{real}" "$@"
"""


@pytest.fixture
def slow_ignore_query(tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    wrapper = bin_dir / "git"
    wrapper.write_text(SLOW_IGNORE_GIT.format(real=shutil.which("git")))
    wrapper.chmod(0o755)
    marker = tmp_path / "slow"
    marker.write_text("")
    monkeypatch.setenv("SLOW_GIT_MARKER", str(marker))
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    return marker


def cancelled_soon(call):
    token = v.CancelToken()
    timer = threading.Timer(0.5, token.cancel)
    timer.start()
    try:
        return token.scope(call)
    finally:
        timer.join()


def test_a_cancel_during_the_ignore_query_is_a_cancel(repo, slow_ignore_query):
    with pytest.raises(v.GitError, match="^cancelled$"):
        cancelled_soon(lambda: v.get_raw_diff_text(repo.path, "HEAD~1..HEAD"))
    impact = json.loads(cancelled_soon(lambda: v.build_impact(repo.path, "HEAD~1..HEAD")))
    # The changed files were never judged, so none of them is called withheld.
    assert not impact.get("withheld_files")
    assert "cancelled" in json.dumps(impact)
    doc = cancelled_soon(lambda: v.build_diff_context(repo.path, "HEAD~1..HEAD"))
    assert "cancelled" in doc["coverage"]["limit_reasons"]
    assert "read_failed" not in doc["coverage"]["limit_reasons"]
    assert not doc["coverage"].get("policy_excluded_count")
