"""Fixtures: small real git repositories made with the git executable."""

import os
import subprocess
import textwrap

import pytest

# Set by the sanitizer build's run. Its instrumentation makes every step of a
# run several times slower, so what a run does between its deadline and its
# return takes as much longer; its shadow memory and quarantine make a peak
# memory figure the sanitizer's, not the run's.
SANITIZED = os.environ.get("VORNASK_SANITIZED") == "1"
WIND_DOWN_SCALE = 4 if SANITIZED else 1


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "waits: spends its time asleep on wall-clock deadlines rather than on the CPU, so the suite "
        "may run it beside the other tests",
    )


def _git(root, *args, env=None):
    full_env = dict(os.environ)
    full_env.update(
        GIT_AUTHOR_NAME="Test",
        GIT_AUTHOR_EMAIL="test@example.com",
        GIT_COMMITTER_NAME="Test",
        GIT_COMMITTER_EMAIL="test@example.com",
        GIT_CONFIG_NOSYSTEM="1",
    )
    if env:
        full_env.update(env)
    out = subprocess.run(
        ["git", "-C", str(root), *args],
        check=True,
        capture_output=True,
        text=True,
        env=full_env,
    )
    return out.stdout


class Repo:
    def __init__(self, root):
        self.root = root
        root.mkdir(parents=True, exist_ok=True)
        _git(root, "init", "-q", "-b", "main")
        _git(root, "config", "commit.gpgsign", "false")

    @property
    def path(self):
        return str(self.root)

    def write(self, rel, content):
        p = self.root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(textwrap.dedent(content) if isinstance(content, str) else content)
        return p

    def remove(self, rel):
        (self.root / rel).unlink()

    def git(self, *args, env=None):
        return _git(self.root, *args, env=env)

    def commit(self, message="change", date=None):
        self.git("add", "-A")
        env = {"GIT_AUTHOR_DATE": date, "GIT_COMMITTER_DATE": date} if date else None
        self.git("commit", "-q", "--allow-empty", "-m", message, env=env)
        return self.head()

    def head(self):
        return self.git("rev-parse", "HEAD").strip()


APP_PY = """\
import os

from util import helper, parse_args


def main(argv):
    args = parse_args(argv)
    value = helper(args)
    return value


class Runner:
    def __init__(self, name):
        self.name = name

    def run(self):
        return main([self.name])
"""

UTIL_PY = """\
def helper(args):
    total = 0
    for a in args:
        total += len(a)
    return total


def parse_args(argv):
    return [a for a in argv if a]
"""

TEST_PY = """\
from util import helper


def test_helper():
    assert helper(["ab"]) == 2
"""


def wrap_git(tmp_path, monkeypatch, script, name):
    """Puts `script`, with {real} standing for the real git, first on PATH as git."""
    real = next(os.path.join(d, "git") for d in os.environ["PATH"].split(os.pathsep)
                if d and os.access(os.path.join(d, "git"), os.X_OK))
    bin_dir = tmp_path / name
    bin_dir.mkdir()
    (bin_dir / "git").write_text(script.replace("{real}", real))
    (bin_dir / "git").chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")


@pytest.fixture(autouse=True)
def _own_cache_dir(tmp_path_factory, monkeypatch):
    """Markers and hook state go to a directory of the test, never the user's cache."""
    monkeypatch.setenv("VORNASK_CACHE_DIR", str(tmp_path_factory.mktemp("cache")))
    monkeypatch.delenv("VORNASK_NO_MARKER", raising=False)


@pytest.fixture
def repo(tmp_path):
    """A small Python project with two commits; the working tree is clean."""
    r = Repo(tmp_path / "proj")
    r.write("src/app.py", APP_PY)
    r.write("src/util.py", UTIL_PY)
    r.write("tests/test_util.py", TEST_PY)
    r.write("README.md", "# proj\n\nA tiny project.\n")
    r.commit("initial")
    r.write("src/util.py", UTIL_PY.replace("total += len(a)", "total += len(a) * 2"))
    r.commit("double the helper\n\nThe helper now counts twice.")
    return r


@pytest.fixture
def empty_dir(tmp_path):
    d = tmp_path / "plain"
    d.mkdir()
    return d
