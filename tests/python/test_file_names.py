"""Any name git lists is a file like the others: names with leading dots or
spaces, names spelled like pathspec magic, and names that are not UTF-8."""

import json
import os

import pytest

import _vornask as v
from conftest import Repo

ODD_NAMES = ["..hidden.py", "..d/z.py", ".../y.py", " lead.py", "trail.py ", " d/x.py", ":(exclude)magic.py"]


def body(n, value):
    return f"def f_{n}(x):\n    return x + {value}\n\n\ndef g_{n}(y):\n    return f_{n}(y) * 2\n"


@pytest.fixture
def odd_repo(tmp_path):
    r = Repo(tmp_path / "odd")
    for i, name in enumerate(ODD_NAMES + ["plain.py"]):
        r.write(name, body(i, 1))
    r.commit("one")
    for i, name in enumerate(ODD_NAMES + ["plain.py"]):
        r.write(name, body(i, 2))
    r.commit("two")
    return r


def test_odd_names_are_changed_files_like_any_other(odd_repo):
    doc = v.build_diff_context(odd_repo.path, "HEAD~1..HEAD")
    assert doc["coverage"]["status"] == "complete", doc["coverage"]
    changed = {c["path"]: c for c in doc["changes"]}
    assert set(changed) == set(ODD_NAMES + ["plain.py"])
    for name in ODD_NAMES:
        assert changed[name]["represented"], name
        frags = [f for f in doc["fragments"] if f["path"] == name]
        assert any(f.get("role") == "changed" for f in frags), (name, frags)
    impact = json.loads(v.build_impact(odd_repo.path, "HEAD~1..HEAD"))
    assert sorted(impact["changed_files"]) == sorted(ODD_NAMES + ["plain.py"])
    assert not impact.get("limits")
    # "trail.py " ends in ".py ", which names no language: its change is no definition.
    analysed = {d["path"] for d in impact.get("changed", [])}
    assert analysed == set(ODD_NAMES + ["plain.py"]) - {"trail.py "}


def test_a_name_spelled_like_pathspec_magic_is_read_literally(odd_repo):
    text, _count, _kinds = v.get_raw_diff_text(odd_repo.path, "HEAD~1..HEAD")
    assert "+++ b/:(exclude)magic.py" in text
    assert "+++ b/plain.py" in text
    assert v.withheld_paths(odd_repo.path, [":(exclude)magic.py", "plain.py"]) == []
    # The same name asked for on its own is that one file.
    doc = v.build_diff_context(odd_repo.path, "HEAD~1..HEAD", paths=["plain.py"])
    assert [c["path"] for c in doc["changes"]] == ["plain.py"]


TRACKED = b"\xff\xfeinvalid.py"
UNTRACKED = b"untracked\xff.py"


@pytest.fixture
def bytes_repo(tmp_path):
    r = Repo(tmp_path / "bytes")
    root = os.fsencode(r.path)
    with open(os.path.join(root, TRACKED), "w") as f:
        f.write(body(0, 1))
    r.write("plain.py", body(1, 1))
    r.write(".gitignore", "*.secret\n")
    r.commit("one")
    with open(os.path.join(root, TRACKED), "w") as f:
        f.write(body(0, 2))
    r.commit("two")
    with open(os.path.join(root, UNTRACKED), "w") as f:
        f.write(body(2, 1))
    with open(os.path.join(root, b"hidden\xff.secret"), "w") as f:
        f.write("token\n")
    return r


def test_a_name_that_is_not_utf8_comes_back_as_os_fsdecode_gives_it(bytes_repo):
    tracked, untracked = os.fsdecode(TRACKED), os.fsdecode(UNTRACKED)
    doc = v.build_diff_context(bytes_repo.path, "HEAD~1..HEAD")
    assert [c["path"] for c in doc["changes"]] == [tracked]
    assert any(f["path"] == tracked for f in doc["fragments"])
    # Asked about again by that name, it is the same file.
    again = v.build_diff_context(bytes_repo.path, "HEAD~1..HEAD", paths=[tracked])
    assert [c["path"] for c in again["changes"]] == [tracked]
    assert os.fsencode(tracked) == TRACKED
    # A JSON text carries it as Python's json writes that str.
    impact_text = v.build_impact(bytes_repo.path, "HEAD~1..HEAD")
    assert json.dumps(tracked)[1:-1] in impact_text
    assert tracked in json.loads(impact_text)["changed_files"]
    locate = json.loads(v.build_locate(bytes_repo.path, "HEAD~1..HEAD"))
    assert tracked in json.dumps(locate, ensure_ascii=False)
    # The working tree's run lists the untracked file whatever its name.
    work = v.build_diff_context(bytes_repo.path, "HEAD")
    assert untracked in [c["path"] for c in work["changes"]]


def test_path_arguments_take_surrogate_escapes(bytes_repo):
    secret = os.fsdecode(b"hidden\xff.secret")
    assert v.withheld_paths(bytes_repo.path, [os.fsdecode(TRACKED), secret, "plain.py"]) == [secret]
    assert v.get_language_for_file(os.fsdecode(TRACKED)) == "python"
    # Other text arguments stay text: a lone surrogate is no range.
    with pytest.raises(UnicodeEncodeError):
        v.build_diff_context(bytes_repo.path, "\udcff")
