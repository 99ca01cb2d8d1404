"""Service functions that need no scoring: raw diff, range resolution, paths."""

import json

import pytest

import _vornask as v


def test_language_secret_and_tokens():
    assert v.get_language_for_file("src/app.py") == "python"
    assert v.get_language_for_file("no_extension_zzz") is None
    assert v.is_secret_path("certs/server.pem") is True
    assert v.is_secret_path("src/app.py") is False
    assert v.count_tokens("") == 0
    # Two tokens of o200k_base; the four-bytes estimate would say three.
    assert v.count_tokens("hello world") == 2


def test_sanitize_text_redacts_and_counts():
    assert v.sanitize_text("key=AKIAIOSFODNN7EXAMPLE") == ("key=[REDACTED:aws_access_key]", 1, ["aws_access_key"])
    assert v.sanitize_text("plain text") == ("plain text", 0, [])


def test_resolve_diff_range(repo):
    assert v.resolve_diff_range(repo.path, "HEAD~1") == "HEAD~1"
    resolved = v.resolve_diff_range(repo.path, "24h")
    assert resolved == "" or len(resolved) >= 40
    with pytest.raises(v.GitError, match="^not a git repository: "):
        v.resolve_diff_range(str(repo.root.parent), "HEAD")


def test_resolve_diff_range_window_older_than_history(repo):
    # The first commit is younger than a year: the window resolves to no commit.
    old = v.resolve_diff_range(repo.path, "8760h")
    assert old == ""


def test_withheld_paths(repo):
    repo.write(".gitignore", "build/\n")
    got = v.withheld_paths(repo.path, ["src/app.py", "id_rsa", "build/out.txt"])
    assert got == ["id_rsa", "build/out.txt"]


def test_raw_diff_drops_lockfiles_and_secrets(repo):
    repo.write("src/app.py", "print('changed')\n")
    repo.write("package-lock.json", "{}\n")
    repo.write("certs/server.pem", "-----BEGIN-----\n")
    repo.git("add", "-A")
    text, count, kinds = v.get_raw_diff_text(repo.path, "HEAD")
    assert "diff --git a/src/app.py b/src/app.py" in text
    assert "package-lock.json" not in text
    assert "server.pem" not in text
    assert text.endswith("\n")
    assert count == 0 and kinds == []


def test_raw_diff_of_an_empty_range(repo):
    assert v.get_raw_diff_text(repo.path, "HEAD") == ("", 0, [])


def test_raw_diff_binary_and_deleted_sections(repo):
    (repo.root / "img.png").write_bytes(b"\x89PNG\x00\x01")
    repo.commit("binary")
    (repo.root / "img.png").write_bytes(b"\x89PNG\x00\x02")
    repo.remove("README.md")
    text, _, _ = v.get_raw_diff_text(repo.path, "HEAD")
    assert "diff --git a/img.png b/img.png" in text
    assert "diff --git a/README.md b/README.md" in text


def test_raw_diff_path_filter_and_errors(repo, empty_dir):
    repo.write("src/app.py", "print('a')\n")
    repo.write("README.md", "changed\n")
    text, _, _ = v.get_raw_diff_text(repo.path, "HEAD", paths=["src"])
    assert "README.md" not in text and "src/app.py" in text
    with pytest.raises(v.GitError, match="^not a git repository: "):
        v.get_raw_diff_text(str(empty_dir), "HEAD")
    with pytest.raises(v.GitError):
        v.get_raw_diff_text(repo.path, "HEAD", paths=["/etc"])


def _break_ignore_query(repo):
    # An ignore file that is not UTF-8 cannot be evaluated, so the ignore
    # query fails and withholds every path it was asked about.
    (repo.root / ".vornask").mkdir()
    (repo.root / ".vornask/ignore").write_bytes(b"\xff\xfe not text\n")
    repo.commit("unreadable ignore file")
    repo.write("src/app.py", (repo.root / "src/app.py").read_text() + "\n# touched\n")
    repo.commit("touch app")


def test_failed_ignore_query_is_not_an_empty_range(repo):
    _break_ignore_query(repo)
    with pytest.raises(v.GitError, match="ignore query failed"):
        v.get_raw_diff_text(repo.path, "HEAD~1..HEAD")
    doc = v.build_diff_context(repo.path, "HEAD~1..HEAD")
    assert doc["fragments"] == []
    assert doc["coverage"]["status"] == "partial"
    assert "read_failed" in doc["coverage"].get("limit_reasons", [])


def test_raw_diff_renames_additions_and_credentials(repo):
    repo.write("notes.txt", "plain notes\n")
    repo.write("old_key.txt", "not a key\n")
    repo.commit("more files")
    repo.git("mv", "README.md", "ABOUT.md")  # a pure rename has no file headers
    repo.git("mv", "old_key.txt", "id_rsa")  # renamed onto a secret name
    repo.write("src/new.py", "x = 1\n")
    repo.write("notes.txt", "key AKIAIOSFODNN7EXAMPLE here\n")
    repo.git("add", "-A")
    text, count, kinds = v.get_raw_diff_text(repo.path, "HEAD")
    starts = [line for line in text.splitlines() if line.startswith("diff --git ")]
    assert starts == [
        "diff --git a/README.md b/ABOUT.md",
        "diff --git a/notes.txt b/notes.txt",
        "diff --git a/src/new.py b/src/new.py",
    ]
    assert "rename to ABOUT.md" in text
    assert "+key [REDACTED:aws_access_key] here" in text and "AKIAIOSFODNN7EXAMPLE" not in text
    assert (count, kinds) == (1, ["aws_access_key"])


def partial_at_deadline(doc):
    assert "deadline" in doc["coverage"]["limit_reasons"]


@pytest.mark.parametrize(
    "spent",
    [
        lambda root: v.get_raw_diff_text(root, "HEAD", timeout=0),
        lambda root: partial_at_deadline(v.build_diff_context(root, "HEAD", timeout=0)),
        lambda root: v.build_diff_context(root, "HEAD", timeout=0, full=True),
        lambda root: partial_at_deadline(json.loads(v.build_locate(root, "HEAD", timeout=0))),
    ],
    ids=["raw_diff", "context", "direct", "locate"],
)
def test_a_call_timeout_does_not_outlive_the_call(repo, spent, request):
    repo.write(".gitignore", "build/\n")
    # A scored run gives its partial result at its deadline; the raw diff and
    # the direct road still fail the call.
    if request.node.callspec.id in ("context", "locate"):
        spent(repo.path)
    else:
        with pytest.raises(v.GitError, match="^timeout after 0s$"):
            spent(repo.path)
    # Later calls on the same thread that pass no timeout run unbounded by it.
    assert v.withheld_paths(repo.path, ["build/x", "src/app.py"]) == ["build/x"]
    assert v.build_project_graph(repo.path).fragment_count > 0
