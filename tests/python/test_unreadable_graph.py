"""A project graph built by a user who cannot read some of the tree says so and names what it lost.

The suite runs as root, who reads every file whatever its mode, so the graph is
built in a child that runs as `nobody` over a tree that user owns, with one
file or folder it is refused.
"""

import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from conftest import Repo

CHILD = r"""
import json, sys
import _vornask as v
pg = v.build_project_graph(sys.argv[1])
paths = sorted({f["path"] for f in json.loads(v.graph_to_json_string(pg, level="file"))["nodes"]})
print(json.dumps({"status": pg.status, "reasons": pg.limit_reasons, "files": pg.limited_files,
                  "summary": {k: v.graph_summary(pg).get(k) for k in ("status", "limit_reasons", "limited_files")},
                  "paths": paths}))
"""


def nobody():
    try:
        return pwd.getpwnam("nobody")
    except KeyError:
        return None


@pytest.fixture
def shared_tree():
    """A folder every user may enter, removed afterwards whatever its modes became."""
    if os.geteuid() != 0 or nobody() is None:
        pytest.skip("needs root to build the graph as another user")
    top = Path(tempfile.mkdtemp(prefix="vornask-unreadable-"))
    top.chmod(0o755)
    yield top
    for folder, dirs, _ in os.walk(top):
        for d in dirs:
            os.chmod(os.path.join(folder, d), 0o755)
    shutil.rmtree(top)


def graph_as_nobody(top, root):
    user = nobody()
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            os.chown(os.path.join(folder, name), user.pw_uid, user.pw_gid, follow_symlinks=False)
    os.chown(top, user.pw_uid, user.pw_gid)
    env = dict(os.environ, HOME=str(top), VORNASK_CACHE_DIR=str(top / "cache"), GIT_CONFIG_NOSYSTEM="1")
    done = subprocess.run([sys.executable, "-c", CHILD, str(root)], capture_output=True, text=True, env=env,
                          user=user.pw_uid, group=user.pw_gid, extra_groups=[], timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


# Names that are not UTF-8, as os.fsdecode gives them.
ODD_FILE = os.fsdecode(b"src/\xffodd.py")
ODD_IN_FOLDER = os.fsdecode(b"src/locked/\xfee.py")


@pytest.mark.parametrize("refused, lost", [
    ("src/b.py", ["src/b.py"]),
    ("src/locked", ["src/locked/c.py", "src/locked/d.py", ODD_IN_FOLDER]),
    (ODD_FILE, [ODD_FILE]),
], ids=["file", "folder", "name that is not UTF-8"])
def test_files_the_user_cannot_read_make_the_graph_partial_and_are_named(shared_tree, refused, lost):
    repo = Repo(shared_tree / "repo")
    repo.write("src/a.py", "from b import helper\n\n\ndef run():\n    return helper(1)\n")
    repo.write("src/b.py", "def helper(x):\n    return x + 1\n")
    repo.write("src/locked/c.py", "def c():\n    return 3\n")
    repo.write("src/locked/d.py", "def d():\n    return 4\n")
    repo.write(ODD_IN_FOLDER, "def e():\n    return 5\n")
    repo.write(ODD_FILE, "def odd():\n    return 6\n")
    repo.commit("tree")
    (repo.root / refused).chmod(0o000)
    got = graph_as_nobody(shared_tree, repo.root)
    if not any(p.endswith(lost[0]) for p in got["paths"]) and got["status"] == "complete":
        pytest.fail(f"{lost} vanished from a graph said to be complete: {got}")
    assert got["status"] == "partial", got
    assert got["reasons"] == ["read_failed"], got
    assert got["files"] == [{"path": p, "reason": "read_failed"} for p in lost], got
    assert got["summary"] == {"status": "partial", "limit_reasons": ["read_failed"], "limited_files": got["files"]}
    # What could be read is all there.
    assert any(p.endswith("src/a.py") for p in got["paths"]), got
    assert not any(p.endswith(tuple(lost)) for p in got["paths"]), got
    # Each name is the file's own, so it can be asked about again.
    assert all(os.path.lexists(repo.root / p) for p in lost), lost


def test_a_tree_the_user_reads_whole_is_complete(shared_tree):
    repo = Repo(shared_tree / "repo")
    repo.write("src/a.py", "def run():\n    return 1\n")
    repo.write("src/empty.py", "")
    repo.commit("tree")
    got = graph_as_nobody(shared_tree, repo.root)
    assert (got["status"], got["reasons"], got["files"]) == ("complete", [], []), got
