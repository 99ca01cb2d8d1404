"""Ranges, symbols and numbers that are not what they look like get one clear error at every entry point."""

import json
import re
import subprocess

import pytest

import _vornask as v

# Every entry point that takes a diff range, called with it and nothing else.
ENTRY_POINTS = {
    "build_diff_context": lambda root, rng: v.build_diff_context(root, rng),
    "build_locate": lambda root, rng: v.build_locate(root, rng),
    "build_impact": lambda root, rng: v.build_impact(root, rng),
    "compute_scored_state": lambda root, rng: v.compute_scored_state(root, rng),
    "get_raw_diff_text": lambda root, rng: v.get_raw_diff_text(root, rng),
    "resolve_diff_range": lambda root, rng: v.resolve_diff_range(root, rng),
}

BAD_RANGES = [
    # A file of the tree is no revision: git would have diffed that path.
    ("src/util.py", v.GitError, r"^diff range 'src/util\.py' is not a revision$"),
    ("nosuchbranch", v.GitError, r"^diff range 'nosuchbranch' is not a revision$"),
    ("HEAD~1..src/util.py", v.GitError, r"^diff range 'HEAD~1\.\.src/util\.py': 'src/util\.py' is not a revision$"),
    ("nosuch...HEAD", v.GitError, r"^diff range 'nosuch\.\.\.HEAD': 'nosuch' is not a revision$"),
    # Refused before git runs: git itself crashes on tens of thousands of ~.
    ("HEAD" + "~" * 50_000, v.GitError, r"^invalid diff range: HEAD~{36}\u2026 \(50004 bytes, over 4096\)$"),
    ("--output=/tmp/x", v.GitError, r"^invalid diff range: --output=/tmp/x$"),
    ("./src", v.GitError, r"^invalid diff range: \./src$"),
    ("...", v.GitError, r"^invalid diff range: \.\.\.$"),
]


@pytest.mark.parametrize("fn", sorted(ENTRY_POINTS))
def test_a_bad_range_gets_the_same_error_everywhere(repo, fn):
    for rng, error, message in BAD_RANGES:
        with pytest.raises(error, match=message):
            ENTRY_POINTS[fn](repo.path, rng)


def test_every_written_form_of_a_range_still_resolves(repo):
    repo.write("src/util.py", "def helper(args):\n    return 0\n")
    both = repo.git("rev-parse", "HEAD~1").strip() + ".." + repo.head()
    tree = repo.git("rev-parse", "HEAD^{tree}").strip()
    for rng, changed in [
        ("", ["src/util.py"]),
        ("HEAD~1", ["src/util.py"]),
        ("HEAD~1..HEAD", ["src/util.py"]),
        ("HEAD~1...HEAD", ["src/util.py"]),
        ("HEAD..", []),
        ("..HEAD", []),  # the empty side is HEAD on the left as on the right
        ("HEAD~1.." + tree, ["src/util.py"]),
        (tree, ["src/util.py"]),
        ("staged", []),
    ]:
        assert v.resolve_diff_range(repo.path, rng) == rng
        doc = v.build_diff_context(repo.path, rng)
        assert doc.get("changed_files", []) == changed, rng
    assert v.build_diff_context(repo.path, "HEAD~1..HEAD")["provenance"]["input"]["diff_range"] == both
    assert v.resolve_diff_range(repo.path, "1h") == ""  # a window younger than every commit


def test_a_symbol_over_the_size_limit_is_malformed(repo):
    with pytest.raises(ValueError, match=r"^--symbol takes NAME, .* got a{40}\u2026 \(100000 bytes, over 4096\)$"):
        v.build_impact(repo.path, "", symbol="a" * 100_000)
    # A long name within the limit is looked up like any other.
    with pytest.raises(LookupError):
        v.build_impact(repo.path, "", symbol="a" * 4000)


def test_a_bare_repository_is_refused_alike(repo, tmp_path):
    bare = tmp_path / "bare.git"
    subprocess.run(["git", "clone", "-q", "--bare", repo.path, str(bare)], check=True)
    message = "^no working tree: " + re.escape(str(bare.resolve())) + " is a bare repository or a git directory$"
    for fn, call in ENTRY_POINTS.items():
        for rng in ("", "HEAD~1..HEAD"):
            with pytest.raises(v.GitError, match=message):
                call(str(bare), rng)
    # The git directory of a working tree has none either.
    with pytest.raises(v.GitError, match="^no working tree: "):
        v.build_diff_context(str(repo.root / ".git"), "HEAD~1..HEAD")


@pytest.mark.parametrize(
    "value, shown", [(1e308, "1e+308"), (1.0, "1"), (-0.25, "-0.25"), (12345.5, "12345.5"), (-1e-7, "-1e-07")]
)
def test_a_number_in_a_message_is_in_its_shortest_form(repo, value, shown):
    alpha = "^alpha must be in \\(0, 1\\), got " + re.escape(shown) + "$"
    for call in (
        lambda: v.build_diff_context(repo.path, "", alpha=value),
        lambda: v.build_locate(repo.path, "", alpha=value),
        lambda: v.build_impact(repo.path, "", alpha=value),
        lambda: v.compute_scored_state(repo.path, "", alpha=value),
    ):
        with pytest.raises(RuntimeError, match=alpha):
            call()
    if value < 0:
        with pytest.raises(RuntimeError, match="^tau must be a finite value >= 0, got " + re.escape(shown) + "$"):
            v.build_diff_context(repo.path, "", tau=value)
