"""The git children of a run's preparation that need nothing of one another's
answers run side by side: each git start costs more than most answers, so a
chain of them is what a small change waits for."""

import os

import pytest

import _vornask as v
from conftest import wrap_git

# Logs when each git child starts; the one whose arguments contain SLOW_GIT is
# held back for a while first, and logs when it goes on.
WRAPPER = """#!/bin/sh
now() { date +%s%N; }
echo "start $(now) $*" >> "$GIT_CALL_LOG"
case "$*" in
  *"$SLOW_GIT"*) sleep 1; echo "held $(now) $*" >> "$GIT_CALL_LOG" ;;
esac
exec "{real}" "$@"
"""


@pytest.fixture
def logged_git(tmp_path, monkeypatch):
    wrap_git(tmp_path, monkeypatch, WRAPPER, "logged-git")
    log = tmp_path / "git-calls"
    monkeypatch.setenv("GIT_CALL_LOG", str(log))
    return log


def starts_and_release(log, slow):
    starts, held = [], []
    for line in log.read_text().splitlines():
        kind, at, args = line.split(" ", 2)
        (starts if kind == "start" else held).append((int(at), args))
    assert len(held) >= 1, f"no child matched {slow!r}"
    return starts, min(at for at, _ in held)


@pytest.mark.waits
@pytest.mark.parametrize("slow, beside", [
    # The range is resolved while the top level is asked for.
    ("--show-toplevel", "merge-base"),
    # The ignore files are looked for while the range is resolved.
    ("merge-base", ":(glob)**/.vornask/ignore"),
    # The commit count and messages are asked while the patch, which the
    # hunks are read off, is read.
    ("--unified=3", "--format=%x00%H%x00%s%n%b%x00%B%x1e"),
])
def test_independent_children_start_while_another_is_held(repo, logged_git, monkeypatch, slow, beside):
    monkeypatch.setenv("SLOW_GIT", slow)
    # The top level by its own name: the range is resolved there before it is known to be one.
    doc = v.build_diff_context(os.path.realpath(repo.path), "HEAD~1..HEAD")
    assert doc["changed_files"]
    starts, released = starts_and_release(logged_git, slow)
    beside_starts = [at for at, args in starts if beside in args]
    assert beside_starts, f"no child asked {beside!r}"
    assert min(beside_starts) < released
