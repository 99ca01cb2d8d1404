"""A run whose deadline passes while any of its git children runs gives its
partial result, and says that it stopped at the deadline."""

import json
import os
import subprocess

import pytest

import _vornask as v
from conftest import Repo, wrap_git

COMMITS = 300

UTIL = "def helper(x):\n    return x + {}\n\n\ndef other(y):\n    return helper(y) * 2\n"
TEST = "from src.util import helper\n\n\ndef test_helper():\n    assert helper(1)\n"

# Logs each git subcommand, and holds back the one named by SLOW_GIT past
# any one-second deadline. The run kills a child at its deadline.
WRAPPER = """#!/bin/sh
sub=""
skip=0
for a in "$@"; do
  if [ "$skip" = 1 ]; then skip=0; continue; fi
  case "$a" in
    -C|-c) skip=1 ;;
    -*) ;;
    *) sub="$a"; break ;;
  esac
done
[ -n "$GIT_CALL_LOG" ] && echo "$sub" >> "$GIT_CALL_LOG"
[ "$sub" = "$SLOW_GIT" ] && sleep 4
exec "{real}" "$@"
"""


def long_history(tmp_path):
    r = Repo(tmp_path / "proj")
    r.write("src/__init__.py", "")
    r.write("src/util.py", UTIL.format(0))
    r.write("src/app.py", "from src.util import helper, other\n\n\ndef main():\n    return other(helper(1))\n")
    r.write("tests/test_util.py", TEST)
    r.write("src/old.py", "def legacy():\n    return 0\n")
    r.write("README.md", "# proj\n\nSee src/util.py and src/old.py.\n")
    r.commit("initial")
    # Three hundred commits in one stream: one git child instead of six hundred.
    stream = []
    for i in range(1, COMMITS + 1):
        message = f"step {i}\n"
        path, body = ("src/util.py", UTIL.format(i)) if i % 3 == 0 else (f"notes/n{i % 17}.md", f"note {i}\n")
        stream.append(f"commit refs/heads/main\ncommitter T <t@example.com> {1_700_000_000 + i} +0000\n"
                      f"data {len(message)}\n{message}"
                      + ("from refs/heads/main^0\n" if i == 1 else "")
                      + f"M 100644 inline {path}\ndata {len(body.encode())}\n{body}\n"
                      # A deleted file that the README still names: the impact run greps for it.
                      + ("D src/old.py\n" if i == COMMITS // 2 else ""))
    subprocess.run(["git", "fast-import", "--quiet"], cwd=r.path, input="".join(stream), text=True, check=True)
    r.git("reset", "-q", "--hard")
    return r


RANGE = f"HEAD~{COMMITS}..HEAD"


def context(root, timeout):
    doc = v.build_diff_context(root, RANGE, timeout=timeout)
    return doc.get("coverage", {}).get("limit_reasons", []), doc


def locate(root, timeout):
    doc = json.loads(v.build_locate(root, RANGE, timeout=timeout))
    return doc.get("coverage", {}).get("limit_reasons", []), doc


def impact(root, timeout):
    doc = json.loads(v.build_impact(root, RANGE, timeout=timeout))
    return doc.get("limits", []), doc


RUNS = [context, locate, impact]


@pytest.fixture
def slow_git(tmp_path, monkeypatch):
    wrap_git(tmp_path, monkeypatch, WRAPPER, "slow-git")
    monkeypatch.delenv("SLOW_GIT", raising=False)
    log = tmp_path / "git-calls"
    monkeypatch.setenv("GIT_CALL_LOG", str(log))

    class SlowGit:
        @staticmethod
        def hold_back(sub):
            monkeypatch.setenv("SLOW_GIT", sub)

        @staticmethod
        def called(run, root, timeout=1):
            """The run's result, and the git subcommands it started."""
            log.write_text("")
            got = run(root, timeout)
            return got, set(log.read_text().split())

    return SlowGit


@pytest.mark.waits
def test_every_git_child_of_a_run_may_outlast_the_deadline(tmp_path, slow_git):
    r = long_history(tmp_path)
    subcommands = set()
    for run in RUNS:
        (reasons, doc), seen = slow_git.called(run, r.path, timeout=120)
        assert "deadline" not in reasons, run.__name__
        subcommands |= seen
        if run is impact:
            assert doc["commit_count"] == COMMITS and doc["tests_known"]
    assert {"diff", "rev-parse", "rev-list", "log"} <= subcommands, subcommands
    for sub in sorted(subcommands):
        slow_git.hold_back(sub)
        for run in RUNS:
            (reasons, doc), seen = slow_git.called(run, r.path)
            if sub in seen:
                assert "deadline" in reasons, (sub, run.__name__)
            # What the deadline cut short was not misread: no file here is unreadable.
            assert "read_failed" not in reasons, (sub, run.__name__)
            if run is locate and sub == "diff":
                # Neither the changed files nor their hunks were read: the answer claims no confidence.
                assert doc["coverage"]["confidence"] == 0.0, doc["coverage"]
                assert "no_fragment_changed_files" not in doc["coverage"], doc["coverage"]
            if run is impact and (doc.get("commit_count") != COMMITS or not doc["tests_known"]):
                # What the run did not learn is not claimed: it says it stopped.
                assert "deadline" in reasons, (sub, doc)


@pytest.mark.waits
def test_a_wide_change_starts_no_file_reads_past_the_deadline(tmp_path, slow_git):
    # Each changed file with removed lines costs the impact run a git child
    # for its old side, begun while the change is still being prepared. Held
    # back past the deadline, the first ones are stopped there; the files
    # after them must not each start one more.
    files = 400
    r = Repo(tmp_path / "wide")
    for i in range(files):
        r.write(f"pkg{i % 20}/m{i}.py", f"def f{i}(x):\n    return x + {i}\n\n\ndef g{i}(y):\n    return y\n")
    r.commit("base")
    for i in range(files):
        r.write(f"pkg{i % 20}/m{i}.py", f"def f{i}(x):\n    return x + {i + 1}\n")
    r.commit("wide")
    slow_git.hold_back("show")
    wide = lambda root, timeout: (lambda d: (d.get("limits", []), d))(
        json.loads(v.build_impact(root, "HEAD~1..HEAD", timeout=timeout)))
    (reasons, doc), seen = slow_git.called(wide, r.path, timeout=1)
    assert "deadline" in reasons, reasons
    shows = [line for line in (tmp_path / "git-calls").read_text().split() if line == "show"]
    assert "show" in seen
    assert len(shows) < files // 4, len(shows)


def test_working_tree_against_head_asks_no_history_of_an_empty_range(tmp_path, slow_git):
    # HEAD..HEAD holds no commit: neither its count nor its messages are asked.
    r = Repo(tmp_path / "proj")
    r.write("src/util.py", UTIL.format(0))
    r.write("src/app.py", "from src.util import helper\n\n\ndef main():\n    return helper(1)\n")
    r.commit("initial")
    r.write("src/util.py", UTIL.format(1))

    def working_tree(root, timeout):
        doc = v.build_diff_context(root, "HEAD", timeout=timeout)
        return doc.get("coverage", {}).get("limit_reasons", []), doc

    (reasons, doc), seen = slow_git.called(working_tree, r.path, timeout=120)
    assert reasons == []
    assert "src/util.py" in {f["path"] for f in doc["fragments"]}
    assert "rev-list" not in seen and "diff" in seen, seen
