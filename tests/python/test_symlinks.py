"""Hostile working trees: links to secrets, FIFOs. Nothing is read through a
link; a link is a file holding its target text, as git shows it."""

import json
import os
import subprocess
import sys

import pytest

import _vornask as v
from conftest import Repo

# Lower-case markers: the term cache keeps lower-cased terms.
SECRETS = {
    ".netrc": "machine example.com login me password netrcmarkerpw\n",
    "private/keys.py": "HIDDEN = 'withheldmarker'\n\ndef withheld_helper():\n    return 'withheldmarker'\n",
}
MARKERS = ("netrcmarkerpw", "withheldmarker", "outsidemarker", "repositoryformatversion")


def _links(outside):
    return {
        "notes.py": ".netrc",
        "keys_link.py": "private/keys.py",
        "cfg.py": ".git/config",
        "out_link.py": str(outside / "out.py"),
        "dir_link": "private",
        "dangling.py": "nowhere.py",
        "loop.py": "loop.py",
    }


def _project(tmp_path):
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    (outside / "out.py").write_text("OUTSIDE = 'outsidemarker'\n\ndef outside_helper():\n    return 1\n")
    r = Repo(tmp_path / "proj")
    r.write("app.py", "import notes\nimport keys_link\n\n\ndef main():\n    return notes.value + keys_link.HIDDEN\n")
    r.write(".vornask/ignore", "private/\n")
    for rel, text in SECRETS.items():
        r.write(rel, text)
    r.git("add", "app.py", ".vornask/ignore")
    r.commit("init")
    return r, _links(outside)


def _make_links(r, links):
    for rel, target in links.items():
        os.symlink(target, r.root / rel)


def _assert_clean(text, where):
    low = text.lower()
    for m in MARKERS:
        assert m not in low, f"{m} leaked into {where}"


def _cache_text(cache_dir):
    parts = []
    for dirpath, _, files in os.walk(cache_dir):
        for f in files:
            with open(os.path.join(dirpath, f), "rb") as fh:
                parts.append(fh.read().decode("utf-8", "replace"))
    return "\n".join(parts)


def _contents_by_path(doc):
    out = {}
    for f in doc["fragments"]:
        out.setdefault(f["path"], []).append(f.get("content", ""))
    return out


def _every_output(r, rng, cache_dir):
    """Each document the engine gives for the range, as text, by name."""
    outs = {}
    for mode in v.SCORING_MODES:
        outs[f"context/{mode}"] = json.dumps(v.build_diff_context(r.path, rng, scoring_mode=mode, budget_tokens=20000))
    outs["context/full"] = json.dumps(v.build_diff_context(r.path, rng, full=True))
    outs["locate"] = v.build_locate(r.path, rng, budget_tokens=20000)
    outs["raw diff"] = json.dumps(v.get_raw_diff_text(r.path, rng))
    pg = v.build_project_graph(r.path)
    outs["graph json"] = v.graph_to_json_string(pg)
    outs["graphml"] = v.graph_to_graphml_string(pg)
    outs["term cache"] = _cache_text(cache_dir)
    return outs


@pytest.fixture
def token_cache(tmp_path, monkeypatch):
    d = tmp_path / "token-cache"
    monkeypatch.setenv("VORNASK_TOKEN_CACHE_DIR", str(d))
    return d


def test_untracked_links_show_their_target_text_only(tmp_path, token_cache):
    r, links = _project(tmp_path)
    _make_links(r, links)
    r.write("app.py", r.root.joinpath("app.py").read_text() + "\n\ndef more():\n    return 2\n")
    outs = _every_output(r, "HEAD", token_cache)
    for where, text in outs.items():
        _assert_clean(text, where)
    # Reported as git reports an untracked link: a one-line file of its target text.
    listed = set(r.git("ls-files", "--others", "--exclude-standard", "-z").split("\0")) - {""}
    doc = v.build_diff_context(r.path, "HEAD", full=True)
    contents = _contents_by_path(doc)
    for rel, target in links.items():
        assert rel in listed
        assert [c.rstrip("\n") for c in contents.get(rel, [])] == [target], rel


def test_tracked_links_in_a_commit_and_in_the_working_tree(tmp_path, token_cache):
    r, links = _project(tmp_path)
    _make_links(r, links)
    r.git("add", *links)
    r.commit("links")
    r.write("app.py", r.root.joinpath("app.py").read_text() + "\n\ndef more():\n    return 2\n")
    for rng in ("HEAD~1..HEAD", "HEAD~1", "HEAD"):
        outs = _every_output(r, rng, token_cache)
        for where, text in outs.items():
            _assert_clean(text, f"{where} of {rng}")
    # The commit's raw diff names each link as git does, target text and all.
    raw = v.get_raw_diff_text(r.path, "HEAD~1..HEAD")
    raw_text = raw if isinstance(raw, str) else json.dumps(raw)
    for rel, target in links.items():
        assert f"+++ b/{rel}" in raw_text
        assert json.dumps("+" + target)[1:-1] in raw_text
    committed = _contents_by_path(v.build_diff_context(r.path, "HEAD~1..HEAD", full=True))
    for rel, target in links.items():
        assert [c.rstrip("\n") for c in committed.get(rel, [])] == [target], rel


FIFO_RUN = """
import json, sys
import _vornask as v
root = sys.argv[1]
docs = [v.build_diff_context(root, "HEAD"), v.build_diff_context(root, "HEAD", full=True)]
v.build_locate(root, "HEAD")
v.build_project_graph(root)
print(json.dumps([sorted(f["path"] for f in d["fragments"]) for d in docs]))
"""


def test_fifos_are_skipped_and_the_run_ends(tmp_path):
    r = Repo(tmp_path / "proj")
    r.write("app.py", "from util import helper\n\n\ndef main():\n    return helper()\n")
    r.write("util.py", "def helper():\n    return 1\n")
    r.commit("init")
    r.write("app.py", "from util import helper\n\n\ndef main():\n    return helper() + 1\n")
    os.mkfifo(r.root / "pipe.py")  # untracked
    # A tracked candidate turned into a FIFO; git's own diff refuses such a
    # file, so git is told to leave it out of the comparison.
    r.git("update-index", "--skip-worktree", "util.py")
    r.remove("util.py")
    os.mkfifo(r.root / "util.py")
    env = dict(os.environ)
    env["VORNASK_TOKEN_CACHE_DIR"] = str(tmp_path / "cache")
    # A FIFO opened for reading would wait for a writer for ever.
    out = subprocess.run([sys.executable, "-c", FIFO_RUN, r.path], capture_output=True, text=True, timeout=120,
                         env=env)
    assert out.returncode == 0, out.stderr
    for paths in json.loads(out.stdout):
        assert "app.py" in paths and "pipe.py" not in paths
