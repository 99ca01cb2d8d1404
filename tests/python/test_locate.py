"""The locate document as Python receives it: one compact JSON text."""

import json

import _vornask as v

from conftest import Repo


def test_awkward_paths_come_back_unchanged(tmp_path):
    r = Repo(tmp_path / "proj")
    quoted = 'pkg/grüße "q".py'
    tabbed = "pkg/t\tab.py"
    r.write(quoted, "def grün(x):\n    return x + 1\n")
    r.write(tabbed, "def tab():\n    return 1\n")
    r.commit("init")
    r.write(quoted, "def grün(x):\n    return x + 2\n")
    r.write(tabbed, "def tab():\n    return 2\n")
    text = v.build_locate(r.path, "HEAD")
    # Quote and tab escaped, non-ASCII written as is.
    assert '"changed_files":["pkg/grüße \\"q\\".py","pkg/t\\tab.py"]' in text
    doc = json.loads(text)
    assert sorted(i["path"] for i in doc["items"]) == [quoted, tabbed]
    assert {i.get("symbol") for i in doc["items"]} == {"grün", "tab"}


def test_commit_range_members(repo):
    doc = json.loads(v.build_locate(repo.path, "HEAD~1..HEAD"))
    assert list(doc)[:5] == ["schema", "name", "commit_message", "commit_messages", "changed_files"]
    assert doc["commit_message"] == "double the helper"
    assert doc["commit_messages"] == ["double the helper\n\nThe helper now counts twice."]
    # One commit and one message: the count is left out.
    assert "commit_count" not in doc


def test_negative_zero_tau_is_accepted(repo):
    repo.write("src/util.py", repo.root.joinpath("src/util.py").read_text().replace("total = 0", "total = 5"))
    text = v.build_locate(repo.path, "HEAD", tau=-0.0, budget_tokens=3000)
    assert '"selection":{"budget_tokens":3000,"budget_requested":3000,"tau":0.0,' in text
    doc = json.loads(text)
    assert doc["item_count"] == len(doc["items"]) > 0
