"""scripts/run_context, the script behind `make run`, on the repositories a first run meets."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import _vornask
from conftest import Repo

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "run_context"


def run_script(*args, cwd=None):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_vornask.__file__))
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], capture_output=True, text=True, env=env,
                          cwd=cwd, timeout=120)


def changed_paths(stdout):
    return [c["path"] for c in json.loads(stdout)["changes"]]


def test_first_commit_of_a_clean_repository_is_its_own_change(tmp_path):
    r = Repo(tmp_path / "one")
    r.write("a.py", "def f():\n    return 1\n")
    r.write("b.py", "from a import f\n")
    r.commit("first")
    out = run_script(r.path)
    assert out.returncode == 0, out.stderr
    assert changed_paths(out.stdout) == ["a.py", "b.py"]
    assert {f["path"] for f in json.loads(out.stdout)["fragments"]} == {"a.py", "b.py"}


def test_later_commits_and_the_working_tree(repo):
    # Clean: the last commit alone; changed: the working tree against HEAD.
    assert changed_paths(run_script(repo.path).stdout) == ["src/util.py"]
    repo.write("README.md", "# proj\n\nChanged.\n")
    assert changed_paths(run_script(repo.path).stdout) == ["README.md"]


def _no_commit(tmp_path):
    r = Repo(tmp_path / "fresh")
    r.write("a.py", "x = 1\n")
    return [r.path]


@pytest.mark.parametrize(
    "make_args, says",
    [
        (lambda tmp, repo: [tmp], "not a git repository"),
        (lambda tmp, repo: [tmp / "missing"], "is not a directory"),
        (lambda tmp, repo: _no_commit(tmp), "has no commit yet"),
        (lambda tmp, repo: [repo.path, "", "8k"], "BUDGET must be a whole number of tokens"),
        (lambda tmp, repo: [repo.path, "", "-5"], "BUDGET must be a whole number of tokens"),
        (lambda tmp, repo: [repo.path, "", "4294967296"], "BUDGET must be a whole number of tokens"),
        (lambda tmp, repo: [repo.path, "", "", "fastest"], "unknown scoring_mode 'fastest'"),
        (lambda tmp, repo: [repo.path, "nosuch..HEAD"], "nosuch..HEAD"),
    ],
    ids=["not-a-repository", "missing-folder", "no-commit", "budget-suffix", "budget-negative", "budget-too-big",
         "unknown-mode", "unknown-revision"],
)
def test_a_bad_input_is_one_line_and_a_failing_exit(tmp_path, repo, make_args, says):
    plain = tmp_path / "plain"
    plain.mkdir()
    out = run_script(*make_args(plain, repo))
    assert out.returncode != 0
    assert out.stdout == ""
    lines = out.stderr.splitlines()
    assert len(lines) == 1, out.stderr
    assert lines[0].startswith("run_context: ") and says in lines[0]
