"""End-to-end runs on small real repositories: context, locate, reselection."""

import json
import os
import shutil
import subprocess
import sys
import threading

import pytest

import _vornask as v

CONTEXT_KEYS = [
    "schema", "name", "type", "commit_message", "commit_messages", "commit_count", "changed_files", "changes",
    "deleted_files", "renamed_files", "lockfile_changes", "ignored_changes", "policy_excluded_count",
    "fragment_count", "fragments", "provenance", "coverage", "redactions", "latency",
]


def _in_table_order(doc):
    keys = list(doc)
    assert keys == [k for k in CONTEXT_KEYS if k in doc]
    assert keys[-1] == "latency"


def _paths(doc):
    return {f["path"] for f in doc["fragments"]}


def test_modified_file_in_the_working_tree(repo):
    repo.write("src/app.py", repo.root.joinpath("src/app.py").read_text().replace("return value", "value = value + 1\n    return value + 1"))
    doc = v.build_diff_context(repo.path, "HEAD")
    _in_table_order(doc)
    assert doc["schema"] == "vornask.context.v1" and doc["type"] == "diff_context" and doc["name"] == "proj"
    assert doc["changed_files"] == ["src/app.py"]
    assert doc["changes"] == [{"path": "src/app.py", "class": "content", "represented": True}]
    assert doc["fragment_count"] == len(doc["fragments"]) > 0
    changed = [f for f in doc["fragments"] if f.get("role") == "changed"]
    assert changed and changed[0]["path"] == "src/app.py"
    assert "value + 1" in "".join(f.get("content", "") for f in changed)
    lat = doc["latency"]
    assert list(lat)[:11] == ["pre_phase_ms", "parse_changed_ms", "universe_walk_ms", "discovery_ms",
                              "parse_discovered_ms", "tokenization_ms", "graph_build_ms", "scoring_selection_ms",
                              "total_ms", "scoring_ms", "selection_ms"]
    assert doc["coverage"]["status"] in ("complete", "partial", "degraded")
    assert doc["provenance"]["schema"] == "vornask.provenance.v1"


def test_commit_range_reads_the_head_revision(repo):
    # The working tree differs from HEAD; an A..B range must not see it.
    repo.write("src/util.py", "def helper(args):\n    return 'working tree only'\n")
    doc = v.build_diff_context(repo.path, "HEAD~1..HEAD")
    text = "".join(f.get("content", "") for f in doc["fragments"])
    assert "len(a) * 2" in text and "working tree only" not in text
    assert doc["changed_files"] == ["src/util.py"]
    assert doc["commit_message"] == "double the helper"
    three_dots = v.build_diff_context(repo.path, "HEAD~1...HEAD")
    assert three_dots["changed_files"] == ["src/util.py"]


def test_added_deleted_and_renamed_files(repo):
    repo.write("src/new_mod.py", "def fresh():\n    return 42\n")
    repo.remove("README.md")
    repo.git("mv", "tests/test_util.py", "tests/test_helpers.py")
    repo.git("add", "-A")
    doc = v.build_diff_context(repo.path, "HEAD")
    assert "src/new_mod.py" in doc["changed_files"]
    assert doc["deleted_files"] == ["README.md"]
    assert doc["renamed_files"] == [{"from": "tests/test_util.py", "to": "tests/test_helpers.py"}]
    assert "tests/test_util.py" not in doc["changed_files"]


@pytest.mark.parametrize("edited", [False, True])
def test_a_file_moved_in_the_working_tree_is_the_rename_staging_it_shows(repo, edited):
    text = repo.root.joinpath("src/util.py").read_text()
    repo.remove("src/util.py")
    repo.write("src/helpers.py", text.replace("total = 0", "total = 1") if edited else text)
    unstaged = v.build_diff_context(repo.path, "HEAD")
    repo.git("add", "-A")
    staged = v.build_diff_context(repo.path, "HEAD")
    for doc in (unstaged, staged):
        assert doc["renamed_files"] == [{"from": "src/util.py", "to": "src/helpers.py"}]
        assert "deleted_files" not in doc
        assert doc["changed_files"] == ["src/helpers.py"]
    # The moved file's changed lines are its edits, not the whole file.
    assert _paths(unstaged) == _paths(staged)
    assert [f["lines"] for f in unstaged["fragments"] if f.get("role") == "changed"] == [
        f["lines"] for f in staged["fragments"] if f.get("role") == "changed"
    ]


def test_an_untracked_file_unlike_the_deleted_one_is_no_rename(repo):
    repo.remove("src/util.py")
    repo.write("src/other.py", "def unrelated():\n    return 'nothing alike'\n")
    doc = v.build_diff_context(repo.path, "HEAD")
    assert "renamed_files" not in doc
    assert doc["deleted_files"] == ["src/util.py"]


def test_a_folder_of_the_repository_as_the_root(repo):
    # A change under the folder: the folder's files, as a path filter.
    repo.write("src/util.py", "def helper(args):\n    return 0\n")
    repo.write("README.md", "# changed\n")
    doc = v.build_diff_context(str(repo.root / "src"), "HEAD")
    assert doc["changed_files"] == ["src/util.py"]
    repo.commit("both")
    # A change that touches nothing under it is refused, naming the top level.
    repo.write("README.md", "# changed again\n")
    top = os.path.realpath(repo.path)
    for call in (
        lambda: v.build_diff_context(str(repo.root / "tests"), "HEAD"),
        lambda: v.build_diff_context(str(repo.root / "tests"), "HEAD~1..HEAD"),
        lambda: v.build_impact(str(repo.root / "tests"), "HEAD"),
    ):
        with pytest.raises(ValueError, match=f"repository at '{top}'"):
            call()
    # A change that touches nothing anywhere stays an empty answer.
    repo.commit("readme")
    doc = v.build_diff_context(str(repo.root / "tests"), "HEAD")
    assert doc["fragment_count"] == 0


def test_staged_range(repo):
    repo.write("src/util.py", "def helper(args):\n    return 'staged'\n")
    repo.git("add", "src/util.py")
    repo.write("src/util.py", "def helper(args):\n    return 'unstaged'\n")
    doc = v.build_diff_context(repo.path, "staged")
    text = "".join(f.get("content", "") for f in doc["fragments"])
    assert "staged" in text and "unstaged" not in text
    assert "commit_messages" not in doc


def test_duration_window(repo):
    doc = v.build_diff_context(repo.path, "8760h")
    # The window reaches past the first commit: everything is new.
    assert set(doc["changed_files"]) >= {"src/app.py", "src/util.py"}


def test_lockfile_only_change_has_no_fragments(repo):
    repo.write("Cargo.lock", "a\n")
    repo.write("package-lock.json", "{}\n")
    repo.commit("locks")
    repo.write("Cargo.lock", "b\n")
    repo.write("package-lock.json", "{\"x\": 1}\n")
    doc = v.build_diff_context(repo.path, "HEAD")
    assert doc["lockfile_changes"] == ["Cargo.lock", "package-lock.json"]
    assert doc["fragments"] == [] and doc["fragment_count"] == 0
    assert "changed_files" not in doc
    assert doc["latency"].keys() == {"total_ms"}


def test_secret_and_ignored_files_are_never_shown(repo):
    repo.write(".vornask/ignore", "private/\n")
    repo.commit("ignore rules")
    repo.write("id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n")
    repo.write("private/notes.py", "SECRET_PLAN = 1\n")
    repo.write("src/util.py", repo.root.joinpath("src/util.py").read_text() + "\n\ndef extra():\n    return 3\n")
    for full in (False, True):
        doc = v.build_diff_context(repo.path, "HEAD", full=full)
        blob = json.dumps(doc)
        assert "id_rsa" not in blob and "SECRET_PLAN" not in blob
        assert "private/notes.py" not in doc.get("changed_files", [])
        assert doc.get("policy_excluded_count", 0) >= 1


def test_withheld_paths_without_a_text_hunk_stay_withheld(repo):
    import os
    repo.write(".vornask/ignore", "private/\n")
    repo.write("private/tool.sh", "echo hidden_tool\n")
    repo.commit("ignore rules")
    # A pure rename into the ignored folder and a mode change of an ignored
    # file have no text hunk; a real edit elsewhere keeps the run going.
    repo.git("mv", "tests/test_util.py", "private/test_util.py")
    os.chmod(repo.root / "private/tool.sh", 0o755)
    repo.git("update-index", "--chmod=+x", "private/tool.sh")
    repo.write("src/app.py", repo.root.joinpath("src/app.py").read_text() + "\nEXTRA = 1\n")
    for full in (False, True):
        doc = v.build_diff_context(repo.path, "HEAD", full=full)
        # Withheld paths may be named as ignored changes, never shown otherwise.
        ignored = doc.pop("ignored_changes", [])
        assert set(ignored) <= {"private/test_util.py", "private/tool.sh"}, full
        if not full:
            assert ignored == ["private/test_util.py", "private/tool.sh"]
        blob = json.dumps(doc)
        assert "private/" not in blob and "hidden_tool" not in blob, full
        assert doc["changed_files"] == ["src/app.py"], full
        assert _paths(doc) <= {"src/app.py", "src/util.py", "tests/test_util.py"}, full


@pytest.mark.parametrize("mode", ["ego", "ppr", "bm25"])
def test_withheld_related_files_are_never_discovered(repo, mode):
    repo.write(".vornask/ignore", "src/private_*.py\nsecrets/\n")
    repo.write("src/private_keys.py", "def helper2():\n    return 'HIDDEN_VALUE'\n")
    repo.write("secrets/conf.py", "from app import main\nSECRET_CONF = main\n")
    repo.write(".env", "API_KEY=HIDDEN_ENV\n")
    repo.commit("withheld neighbours")
    app = repo.root.joinpath("src/app.py").read_text()
    repo.write("src/app.py", app.replace("from util import", "from private_keys import helper2\nfrom util import"))
    doc = v.build_diff_context(repo.path, "HEAD", scoring_mode=mode, budget_tokens=20000)
    blob = json.dumps(doc)
    assert "HIDDEN_" not in blob and "SECRET_CONF" not in blob
    assert _paths(doc) <= {"src/app.py", "src/util.py", "tests/test_util.py", "README.md"}


def test_failed_ignore_query_marks_both_roads_partial(repo):
    (repo.root / ".vornask").mkdir()
    (repo.root / ".vornask/ignore").write_bytes(b"\xff\xfe not text\n")
    repo.commit("unreadable ignore file")
    repo.write("src/app.py", repo.root.joinpath("src/app.py").read_text() + "\nEXTRA = 1\n")
    for full in (False, True):
        doc = v.build_diff_context(repo.path, "HEAD", full=full)
        assert doc["fragments"] == [], full
        assert doc["coverage"]["status"] == "partial", full
        assert "read_failed" in doc["coverage"]["limit_reasons"], full


def test_files_without_fragments_and_redactions_on_every_road(repo):
    (repo.root / "logo.png").write_bytes(b"\x89PNG\r\n\x1a\n\x00\x01")
    repo.commit("logo")
    (repo.root / "logo.png").write_bytes(b"\x89PNG\r\n\x1a\n\x00\x02")
    binary_only = v.build_diff_context(repo.path, "HEAD")
    assert binary_only["fragments"] == [] and "latency" in binary_only
    assert binary_only["changes"] == [{"path": "logo.png", "class": "unknown", "represented": False,
                                       "no_fragments": True}]
    assert binary_only["coverage"]["status"] == "complete"
    repo.write("src/util.py", repo.root.joinpath("src/util.py").read_text() + "\nKEY = 'AKIAIOSFODNN7EXAMPLE'\n")
    for full in (False, True):
        doc = v.build_diff_context(repo.path, "HEAD", full=full)
        changes = {c["path"]: c for c in doc["changes"]}
        assert changes["logo.png"]["no_fragments"] is True and changes["logo.png"]["represented"] is False, full
        assert "no_fragments" not in changes["src/util.py"], full
        assert "AKIAIOSFODNN7EXAMPLE" not in json.dumps(doc), full
        assert doc["redactions"]["count"] >= 1, full
        assert doc["coverage"]["status"] == "partial", full
        assert "sanitization_redaction" in doc["coverage"]["limit_reasons"], full


def test_path_filter(repo):
    repo.write("src/util.py", "def helper(args):\n    return 0\n")
    repo.write("README.md", "# changed\n")
    doc = v.build_diff_context(repo.path, "HEAD", paths=["src"])
    assert doc["changed_files"] == ["src/util.py"]
    doc = v.build_diff_context(repo.path, "HEAD", paths=("README.md",))
    assert doc["changed_files"] == ["README.md"]


@pytest.mark.parametrize("mode", [*v.SCORING_MODES, v.DEFAULT_SCORING.upper()])
def test_every_scoring_mode(repo, mode):
    repo.write("src/util.py", repo.root.joinpath("src/util.py").read_text().replace("total = 0", "total = 1"))
    doc = v.build_diff_context(repo.path, "HEAD", scoring_mode=mode, budget_tokens=4000)
    assert any(f.get("role") == "changed" for f in doc["fragments"])
    assert doc["provenance"]["selection"]["budget_tokens"] == 4000


def test_errors_of_the_road(repo, empty_dir):
    with pytest.raises(v.GitError, match="^not a git repository: "):
        v.build_diff_context(str(empty_dir), "HEAD")
    for alpha in (0, 1, -0.5, float("nan")):
        with pytest.raises(RuntimeError, match=r"^alpha must be in \(0, 1\), got "):
            v.build_diff_context(repo.path, "HEAD", alpha=alpha)
    with pytest.raises(RuntimeError, match=r"got 1$"):
        v.build_diff_context(repo.path, "HEAD", alpha=1.0)
    # A side that names no revision is a range git refuses, with the side named.
    with pytest.raises(v.GitError, match=r"^diff range 'no-such-rev\.\.HEAD': 'no-such-rev' is not a revision"):
        v.build_diff_context(repo.path, "no-such-rev..HEAD")


def test_full_road(repo):
    repo.write("src/util.py", repo.root.joinpath("src/util.py").read_text().replace("total = 0", "total = 5"))
    doc = v.build_diff_context(repo.path, "HEAD", full=True, tau=-1.0)
    _in_table_order(doc)
    assert "provenance" not in doc
    assert list(doc["latency"]) == ["total_ms"]
    assert _paths(doc) == {"src/util.py"}
    nc = v.build_diff_context(repo.path, "HEAD", full=True, no_content=True)
    assert all("content" not in f for f in nc["fragments"])


def test_reselection_from_one_state(repo):
    repo.write("src/util.py", repo.root.joinpath("src/util.py").read_text().replace("total = 0", "total = 7"))
    state = v.compute_scored_state(repo.path, "HEAD")
    assert type(state).__name__ == "PyScoredState"
    small = v.select_with_params(state, budget_tokens=2000)
    large = v.select_with_params(state, budget_tokens=20000)
    for key in ("changes", "changed_files", "deleted_files", "renamed_files"):
        assert small.get(key) == large.get(key)
    assert small["provenance"]["selection"]["budget_tokens"] == 2000
    assert large["provenance"]["selection"]["budget_tokens"] == 20000
    again = v.select_with_params(state, budget_tokens=2000)
    assert [f["lines"] for f in again["fragments"]] == [f["lines"] for f in small["fragments"]]
    with pytest.raises(RuntimeError, match="^tau must be a finite value >= 0, got -1$"):
        v.select_with_params(state, tau=-1.0)


def test_state_of_a_working_tree_run_is_selected_on_another_thread(repo):
    repo.write("src/util.py", "def helper(args):\n    return 9\n")
    state = v.compute_scored_state(repo.path, "HEAD")
    home = v.select_with_params(state, budget_tokens=3000, no_content=True)
    out = {}
    t = threading.Thread(target=lambda: out.update(doc=v.select_with_params(state, budget_tokens=3000, no_content=True)))
    t.start()
    t.join()
    assert out["doc"]["fragments"] == home["fragments"] and home["fragment_count"] > 0
    holder = [state]
    del state
    t = threading.Thread(target=holder.clear)
    t.start()
    t.join()
    assert holder == []


def test_empty_change_document(repo):
    doc = v.build_diff_context(repo.path, "HEAD")
    assert doc["fragments"] == [] and doc["fragment_count"] == 0
    assert "provenance" in doc


def test_locate_document(repo):
    repo.write("src/util.py", repo.root.joinpath("src/util.py").read_text().replace("total = 0", "total = 3"))
    text = v.build_locate(repo.path, "HEAD", budget_tokens=6000)
    assert isinstance(text, str) and "\n" not in text and ": " not in text.split('"items"')[0][:40]
    doc = json.loads(text)
    keys = list(doc)
    assert keys[:2] == ["schema", "name"] and doc["schema"] == "vornask.locate.v1"
    assert doc["budget_tokens"] == 6000
    assert doc["item_count"] == len(doc["items"]) > 0
    item = doc["items"][0]
    assert list(item)[:3] == ["path", "lines", "kind"]
    assert item["role"] == "changed" and item["reasons"] == [{"type": "changed"}]
    assert "content" not in text
    assert doc["provenance"]["selection"]["budget_tokens"] == 6000
    assert doc["summary"]["changed"] >= 1


def test_locate_without_changes(repo):
    doc = json.loads(v.build_locate(repo.path, ""))
    assert doc["items"] == [] and doc["item_count"] == 0
    assert doc["summary"] == {"files": 0, "changed": 0, "context": 0, "tests": 0}
    assert doc["budget_tokens"] == 0


def test_cancel_from_another_thread_stops_a_run(repo):
    # Enough files that the run takes a while; cancelled before it starts, it must stop early.
    for i in range(40):
        repo.write(f"pkg/mod_{i}.py", "".join(f"def f{i}_{k}(x):\n    return x + {k}\n\n" for k in range(30)))
    repo.commit("many files")
    repo.write("pkg/mod_0.py", repo.root.joinpath("pkg/mod_0.py").read_text() + "\ndef g():\n    return 1\n")
    token = v.CancelToken()
    token.cancel()
    try:
        doc = token.scope(lambda: v.build_diff_context(repo.path, "HEAD"))
    except v.GitError as e:
        assert str(e) == "cancelled"
    else:
        assert "cancelled" in doc["coverage"].get("limit_reasons", [])
        assert doc["coverage"]["status"] != "complete"

    token = v.CancelToken()
    timer = threading.Timer(0.05, token.cancel)
    timer.start()
    try:
        token.scope(lambda: v.build_diff_context(repo.path, "HEAD"))
    except v.GitError:
        pass
    timer.join()


def test_parallel_calls_match_serial(repo):
    repo.write("src/util.py", repo.root.joinpath("src/util.py").read_text().replace("total = 0", "total = 2"))
    serial = v.build_locate(repo.path, "HEAD", budget_tokens=5000)
    results = [None] * 4

    def work(i):
        results[i] = v.build_locate(repo.path, "HEAD", budget_tokens=5000)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    def strip(text):
        d = json.loads(text)
        return d["items"], d["summary"]

    assert all(strip(r) == strip(serial) for r in results)


@pytest.mark.parametrize("slow", ["--unified=0", "--unified=3", "--name-status"])
def test_a_deadline_in_any_change_listing_gives_a_partial_result(repo, tmp_path, monkeypatch, slow):
    # The listing that `slow` names outlasts the run's one second; the call
    # still answers with what it has, and says why.
    real = next(os.path.join(d, "git") for d in os.environ["PATH"].split(os.pathsep)
                if d and os.access(os.path.join(d, "git"), os.X_OK))
    bin_dir = tmp_path / "slow-git"
    bin_dir.mkdir()
    wrapper = bin_dir / "git"
    wrapper.write_text(f'#!/bin/sh\nfor a in "$@"; do [ "$a" = "{slow}" ] && sleep 4; done\nexec "{real}" "$@"\n')
    wrapper.chmod(0o755)
    repo.write("src/util.py", (repo.root / "src/util.py").read_text() + "\n\ndef added():\n    return 1\n")
    # The zero-context listing is asked only where the change renames a file:
    # otherwise the hunks are read off the patch.
    if slow == "--unified=0":
        repo.git("mv", "README.md", "READ.md")
    repo.commit("add a function")
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    doc = v.build_diff_context(repo.path, "HEAD~1..HEAD", timeout=1)
    assert doc["coverage"]["status"] == "partial" and "deadline" in doc["coverage"]["limit_reasons"]
    located = json.loads(v.build_locate(repo.path, "HEAD~1..HEAD", timeout=1))
    assert "deadline" in located["coverage"]["limit_reasons"]
    impact = json.loads(v.build_impact(repo.path, "HEAD~1..HEAD", timeout=1))
    assert "deadline" in impact["limits"]


_DUMP_CALLS = r"""
import json, sys
import _vornask as v
root, fn = sys.argv[1], sys.argv[2]
if fn == "context":
    doc = v.build_diff_context(root, "HEAD~1..HEAD")
elif fn == "locate":
    doc = json.loads(v.build_locate(root, "HEAD~1..HEAD"))
else:
    doc = v.select_with_params(v.compute_scored_state(root, "HEAD~1..HEAD"))
doc = json.loads(doc) if isinstance(doc, str) else doc
print(json.dumps(doc.get("coverage")))
"""


@pytest.mark.parametrize("fn", ["context", "locate", "scored_state"])
def test_a_dump_path_that_is_no_regular_file_holds_nothing(repo, tmp_path, fn):
    # A FIFO nobody reads: opening it to write would wait for a reader forever.
    fifo = tmp_path / "dump.fifo"
    os.mkfifo(fifo)
    env = dict(os.environ, VORNASK_PROVENANCE_DUMP=str(fifo))
    done = subprocess.run([sys.executable, "-c", _DUMP_CALLS, repo.path, fn], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr.startswith(f"vornask: provenance dump: cannot create {fifo}: ")
    plain = subprocess.run([sys.executable, "-c", _DUMP_CALLS, repo.path, fn],
                           env=dict(env, VORNASK_PROVENANCE_DUMP=str(tmp_path / "dump.jsonl")),
                           capture_output=True, text=True, timeout=60)
    assert plain.stderr == ""
    assert json.loads(done.stdout) == json.loads(plain.stdout)
    assert (tmp_path / "dump.jsonl").read_text().count("\n") > 0


def _without_latency(value):
    if isinstance(value, dict):
        return {k: _without_latency(x) for k, x in value.items() if k != "latency"}
    if isinstance(value, list):
        return [_without_latency(x) for x in value]
    return value


def test_the_same_repository_at_another_root_gives_the_same_documents(repo, tmp_path):
    # A root of a few hundred bytes against a short one: anything that counts
    # or orders by the absolute path moves the margin of a tight budget.
    far = tmp_path / ("x" * 200) / ("y" * 200) / "proj"
    far.parent.mkdir(parents=True)
    shutil.copytree(repo.root, far, symlinks=True)
    runs = {
        "context": lambda root, budget: v.build_diff_context(root, "HEAD~1..HEAD", budget_tokens=budget),
        "locate": lambda root, budget: json.loads(v.build_locate(root, "HEAD~1..HEAD", budget_tokens=budget)),
    }
    for name, run in runs.items():
        for budget in (300, 450, None):
            near_doc, far_doc = (_without_latency(run(str(root), budget)) for root in (repo.root, far))
            assert near_doc == far_doc, (name, budget)
