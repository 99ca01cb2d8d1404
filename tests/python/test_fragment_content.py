"""A fragment's content is the lines its range names, joined fragments too."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import _vornask as v

from conftest import Repo

# Notes that close a cut text stand after its range: they are no line of the file.
CUT_NOTES = [re.compile(r"… \[\d+ more lines of this change\]"), re.compile(r"# \.\.\. \[\d+ more lines\]")]


def content_mismatches(root, doc):
    """Every fragment whose content is not the lines of its range, as (path, lines, why)."""
    bad = []
    texts = {}
    for f in doc["fragments"]:
        if "content" not in f:
            continue
        path, (start, end) = f["path"], map(int, f["lines"].split("-"))
        if path not in texts:
            texts[path] = (Path(root) / path).read_bytes().decode("utf-8", "replace").split("\n")
        want = "\n".join(texts[path][start - 1:end])
        got = f["content"]
        # A text ends with a line break unless its last line is blank and the
        # break before it ends the text already: both read as the range.
        if got in (want, want + "\n"):
            continue
        got = got[:-1] if got.endswith("\n") else got
        if "[REDACTED:" in got:
            if got.count("\n") != want.count("\n"):
                bad.append((path, f["lines"], "redacted text has another line count"))
            continue
        head, _, last = got.rpartition("\n")
        if head == want and any(n.fullmatch(last) for n in CUT_NOTES):
            continue
        bad.append((path, f["lines"], f"{got.count(chr(10)) + 1} lines of content for {end - start + 1}"))
    return bad


CLASS_V1 = '''\
class Store:
    """Keeps values."""

    def put(self, key, value):
        self.items[key] = value
        return value


def other():
    return 1
'''


def test_a_blank_line_at_the_join_of_two_fragments_stays(tmp_path):
    repo = Repo(tmp_path / "proj")
    repo.write("store.py", CLASS_V1)
    repo.commit("initial")
    # Both the class head and its method change, so both are changed fragments
    # and the document joins them across the blank line between them.
    repo.write("store.py", CLASS_V1.replace("Keeps values.", "Keeps the values.").replace("return value",
                                                                                         "return key"))
    doc = v.build_diff_context(repo.path, "HEAD")
    joined = [f for f in doc["fragments"] if f["path"] == "store.py" and f["lines"].startswith("1-")]
    assert joined and joined[0]["lines"] == "1-6", doc["fragments"]
    assert joined[0]["content"] == ('class Store:\n    """Keeps the values."""\n\n    def put(self, key, value):\n'
                                    '        self.items[key] = value\n        return key')
    assert content_mismatches(repo.path, doc) == []


def _edit(path, n):
    """A comment line before the first method of the file and a rewritten line
    after two thirds: changes inside classes, where fragments meet."""
    lines = path.read_text(encoding="utf-8").split("\n")
    for i, line in enumerate(lines):
        if line.startswith("    def "):
            lines.insert(i, f"    # touched {n}")
            break
    for i in range(len(lines) * 2 // 3, len(lines)):
        if "return " in lines[i] and not lines[i].rstrip().endswith("\\"):
            lines[i] += "  # adjusted"
            break
    path.write_text("\n".join(lines), encoding="utf-8")


def _tree_from(tmp_path, sources):
    present = [(src, dst) for src, dst in sources if Path(src).is_dir()]
    if not present:
        pytest.skip("none of " + ", ".join(s for s, _ in sources) + " is installed")
    repo = Repo(tmp_path / "tree")
    for src, dst in present:
        shutil.copytree(src, repo.root / dst, ignore=shutil.ignore_patterns("__pycache__", "*.pyc", "*.so"),
                        symlinks=True)
    repo.commit("import")
    files = sorted(p for p in repo.root.rglob("*.py") if 3000 < p.stat().st_size < 40000)
    stride = max(1, len(files) // 8)
    for n, p in enumerate(files[::stride][:8]):
        _edit(p, n)
    repo.commit("change")
    return repo


@pytest.mark.parametrize("sources", [
    [("/usr/lib/python3.11/json", "json"), ("/usr/lib/python3.11/email", "email"),
     ("/usr/lib/python3.11/logging", "logging"), ("/usr/lib/python3.11/http", "http"),
     ("/usr/lib/python3.11/asyncio", "asyncio"), ("/usr/lib/python3.11/unittest", "unittest")],
    [("/usr/lib/python3/dist-packages/django/db/models", "django/db/models"),
     ("/usr/lib/python3/dist-packages/django/http", "django/http")],
], ids=["stdlib", "django"])
def test_every_fragment_of_a_real_document_is_the_lines_of_its_range(tmp_path, sources):
    repo = _tree_from(tmp_path, sources)
    for budget in (None, 60000):
        doc = v.build_diff_context(repo.path, "HEAD~1..HEAD", budget_tokens=budget)
        assert len(doc["fragments"]) > 10
        assert content_mismatches(repo.path, doc) == []
