"""build_impact end to end: the document, the markdown report and its errors."""

import json
import os

import pytest

import _vornask as v
from conftest import Repo


def _doc(**members):
    base = {"schema": "vornask.impact.v1", "name": "proj"}
    base.update(members)
    return json.dumps(base, separators=(",", ":"), ensure_ascii=False)


CLEAN_HEAD_MD = (
    "vornask impact for uncommitted changes: 0 changed file(s), 0 caller(s) outside the diff\n"
    "No changes to analyse. The working tree matches HEAD; HEAD~1..HEAD is the last commit.\n"
)


@pytest.mark.parametrize(
    "rng, document, markdown",
    [
        (
            "HEAD",
            _doc(range="HEAD", changed_files=[], changed=[], empty=True, tests_known=False),
            CLEAN_HEAD_MD,
        ),
        (
            "",
            _doc(changed_files=[], changed=[], empty=True, tests_known=False),
            CLEAN_HEAD_MD,
        ),
        (
            "main..topic",
            _doc(range="main..topic", changed_files=[], changed=[], empty=True, tests_known=False),
            "vornask impact for main..topic: 0 changed file(s), 0 caller(s) outside the diff\n"
            "No changes to analyse.\n",
        ),
    ],
)
def test_clean_repository_exact_answers(repo, rng, document, markdown):
    repo.git("branch", "topic")
    assert v.build_impact(repo.path, rng) == document
    assert v.build_impact(repo.path, rng, markdown=True) == markdown


def test_working_tree_change_lists_its_files(repo):
    with open(os.path.join(repo.path, "src/util.py"), encoding="utf-8") as f:
        util = f.read()
    repo.write("src/util.py", util + "\n\ndef lonely():\n    return 3\n")
    repo.write("src/extra.py", "def extra():\n    return 1\n")
    repo.remove("README.md")
    doc = json.loads(v.build_impact(repo.path, "HEAD"))
    assert list(doc) == ["schema", "name", "range", "changed_files", "untracked_files", "deleted_files",
                         "changed", "contracts", "empty", "tests_known", "untested_definitions",
                         "untested_unlisted"]
    assert doc["changed_files"] == ["src/util.py"]
    assert doc["untracked_files"] == ["src/extra.py"]
    assert doc["deleted_files"] == ["README.md"]
    # The project has tests and nothing links these two to one: without
    # callers or history they are only listed as untested.
    assert doc["tests_known"] is True
    assert doc["untested_unlisted"] == ["src/extra.py::extra (1-2)", "src/util.py::lonely (12-13)"]
    # Both are new public Python functions: new API, so the change is not empty.
    assert doc["contracts"] == [
        {"path": "src/extra.py", "symbol": "extra", "kind": "public_api"},
        {"path": "src/util.py", "symbol": "lonely", "kind": "public_api"},
    ]
    assert doc["empty"] is False
    md = v.build_impact(repo.path, "HEAD", markdown=True)
    assert md == (
        "vornask impact for uncommitted changes: 2 changed file(s) (1 deleted), 1 untracked, "
        "0 caller(s) outside the diff, 0 without a static test link, "
        "2 changed definition(s) without a static test link\n"
        "Changed, nothing calls them, no static test link:\n"
        "  - src/extra.py::extra (1-2)\n"
        "  - src/util.py::lonely (12-13)\n"
        "Contracts changed:\n"
        "  - public_api src/extra.py::extra\n"
        "  - public_api src/util.py::lonely\n"
    )


def test_lock_file_change_is_not_empty(repo):
    repo.write("poetry.lock", "a\n")
    repo.commit("lock")
    repo.write("poetry.lock", "b\n")
    doc = json.loads(v.build_impact(repo.path, "HEAD"))
    assert doc["lockfile_changes"] == ["poetry.lock"]
    assert doc["empty"] is False
    md = v.build_impact(repo.path, "HEAD", markdown=True)
    assert md.endswith(
        "Lock files changed (dependency versions moved; what that reaches is not traced):\n  - poetry.lock\n"
    )


@pytest.mark.parametrize("budget", [None, 0, -5, 2**40])
def test_budget_values_are_accepted(repo, budget):
    repo.write("src/util.py", "def helper(args):\n    return 3\n")
    doc = json.loads(v.build_impact(repo.path, "HEAD", budget=budget))
    assert doc["changed_files"] == ["src/util.py"]


def test_budget_bounds_a_change_of_a_hundred_files(repo):
    # Each new module holds functions nothing calls or tests, so the report
    # lists them without callers: no caller is left for fitting to drop.
    for i in range(100):
        body = "".join(f"def unused_{i}_{j}(value):\n    return value + {j}\n\n\n" for j in range(3))
        repo.write(f"src/gen/module_{i:03}.py", body)
    repo.commit("a hundred modules")
    whole = json.loads(v.build_impact(repo.path, "HEAD~1..HEAD", budget=-1))
    assert len(whole["untested_unlisted"]) == 300
    for budget in (500, 2000):
        text = v.build_impact(repo.path, "HEAD~1..HEAD", budget=budget)
        assert v.count_tokens(text) <= budget
        doc = json.loads(text)
        assert len(doc["changed_files"]) + doc["changed_files_omitted"] == 100
        kept = doc.get("untested_unlisted", [])
        assert kept == whole["untested_unlisted"][: len(kept)]
        assert len(kept) + doc["untested_unlisted_omitted"] == 300
        md = v.build_impact(repo.path, "HEAD~1..HEAD", markdown=True, budget=budget)
        assert v.count_tokens(md) <= budget
        assert md.startswith("vornask impact for HEAD~1..HEAD: 100 changed file(s)")


def test_symbol_run(repo):
    doc = json.loads(v.build_impact(repo.path, "", symbol="helper"))
    assert doc["symbol"] == "helper"
    assert "range" not in doc
    assert doc["changed_files"] == ["src/util.py"]
    md = v.build_impact(repo.path, "", symbol="helper", markdown=True)
    # main in src/app.py and the test that calls it
    assert md.startswith("vornask impact for symbol helper: 1 definition(s), 2 caller(s)")
    assert [c["symbol"] for c in doc["changed"]] == ["helper"]


def test_symbol_errors(repo):
    with pytest.raises(LookupError) as info:
        v.build_impact(repo.path, "", symbol="no_such_symbol_xyz")
    assert str(info.value).startswith("no definition of no_such_symbol_xyz found")
    with pytest.raises(ValueError) as info:
        v.build_impact(repo.path, "", symbol="a b")
    assert str(info.value) == "--symbol takes NAME, PATH:NAME or a qualified Owner.NAME, got a b"


def test_not_a_repository_is_a_git_error(empty_dir):
    with pytest.raises(v.GitError, match="^not a git repository: "):
        v.build_impact(str(empty_dir), "HEAD")


@pytest.mark.parametrize("symbol", [None, "helper"])
def test_timeouts_past_the_clock_mean_no_deadline(repo, symbol):
    # Saturated like every other entry point's timeout, not refused.
    want = json.loads(v.build_impact(repo.path, "HEAD", symbol=symbol))
    for timeout in (10**10, 2**64 - 1):
        got = json.loads(v.build_impact(repo.path, "HEAD", timeout=timeout, symbol=symbol))
        assert got == want, timeout


def _markers():
    seen = os.path.join(os.environ["VORNASK_CACHE_DIR"], "vornask", "seen")
    if not os.path.isdir(seen):
        return {}
    out = {}
    for name in os.listdir(seen):
        with open(os.path.join(seen, name), encoding="utf-8") as f:
            out[name] = f.read()
    return out


def test_manual_run_marks_the_change_reviewed(repo, monkeypatch):
    seen = os.path.join(os.environ["VORNASK_CACHE_DIR"], "vornask", "seen")
    # A change that reaches nothing (a private function is no API) is marked
    # with an empty text.
    with open(os.path.join(repo.path, "src/util.py"), encoding="utf-8") as f:
        util = f.read()
    repo.write("src/util.py", util + "\n\ndef _lonely():\n    return 0\n")
    v.build_impact(repo.path, "HEAD")
    assert list(_markers().values()) == [""]

    # One that reaches something is marked with its report's headline.
    repo.git("checkout", "-q", "--", ".")
    repo.write("poetry.lock", "a\n")
    repo.commit("lock")
    repo.write("poetry.lock", "b\n")
    md = v.build_impact(repo.path, "HEAD", markdown=True)
    markers = _markers()
    assert len(markers) == 2
    name = next(n for n, t in markers.items() if t)
    assert name.startswith("id-") and len(name) == 3 + 16
    assert markers[name] == md.splitlines()[0]

    # Filtered or symbol runs, and runs with the marker switched off, write none.
    for n in markers:
        os.remove(os.path.join(seen, n))
    v.build_impact(repo.path, "HEAD", paths=["src"])
    v.build_impact(repo.path, "", symbol="helper")
    monkeypatch.setenv("VORNASK_NO_MARKER", "")
    v.build_impact(repo.path, "HEAD")
    assert _markers() == {}


CTX_GO = """\
package lib

type Context struct{ n int }

func Make() (*Context, error) {
	return &Context{}, nil
}

func (c *Context) Save(dst string) error {
	return nil
}
"""

CTX_TEST_GO = """\
package lib

import "testing"

func TestSave(t *testing.T) {
	c, _ := Make()
	if c.Save("x") != nil {
		t.Fatal("save")
	}
}
"""


def test_a_definition_whose_listed_caller_is_a_test_is_tested(tmp_path):
    repo = Repo(tmp_path / "ctx")
    repo.write("go.mod", "module example.com/ctx\n\ngo 1.21\n")
    repo.write("lib/ctx.go", CTX_GO)
    repo.write("lib/ctx_test.go", CTX_TEST_GO)
    repo.commit("base")
    repo.write("lib/ctx.go", CTX_GO.replace("return nil\n}\n", "return os.ErrClosed\n}\n"))
    doc = json.loads(v.build_impact(repo.path, "HEAD"))
    (save,) = [c for c in doc["changed"] if c.get("symbol") == "Save"]
    # The receiver of c.Save is not typed, so the test is a candidate caller;
    # it is still a test, and the report says so of the definition too.
    assert [(c["symbol"], c["tested_by"]) for c in save["callers"]] == [("TestSave", "lib/ctx_test.go")]
    assert "untested" not in save
    md = v.build_impact(repo.path, "HEAD", markdown=True)
    assert "no static test link" not in md


HANDLER_TS = """\
type WithHeaders = {
  headers: Record<string, string>
}

export type Result = {
  status: number
} & WithHeaders

export abstract class Processor<E extends string> {
  protected abstract setCookies(result: Result, cookies: string[]): void

  finish(event: E, result: Result) {
    const cookies = [event]
    this.setCookies(result, cookies)
  }
}

export class AProcessor extends Processor<string> {
  protected setCookies(result: Result, cookies: string[]): void {
    result.headers['set-cookie'] = cookies.join(', ')
  }
}
"""


def test_uses_in_the_own_file_are_callers_without_a_graph_edge(tmp_path, monkeypatch):
    repo = Repo(tmp_path / "ts")
    repo.write("src/handler.ts", HANDLER_TS)
    repo.write("test/handler.test.ts", "import { AProcessor } from '../src/handler'\n"
               "test('x', () => { new AProcessor() })\n")
    repo.commit("base")
    repo.write("src/handler.ts", HANDLER_TS.replace("Record<string, string>", "Record<string, string | string[]>")
               .replace("cookies.join(', ')", "cookies[0]"))
    # Without the builder whose edges tie a file's own definitions together,
    # the uses of the same file are found by name all the same.
    monkeypatch.setenv("VORNASK_DISABLE_BUILDERS", "javascript")
    doc = json.loads(v.build_impact(repo.path, "HEAD"))
    callers = {c["symbol"]: [(k["symbol"], k["evidence"], k.get("reason")) for k in c.get("callers", [])]
               for c in doc["changed"]}
    assert callers["WithHeaders"] == [("Result", "resolved", None)]
    assert callers["setCookies"] == [("finish", "candidate", "dispatch")]
    assert "untested_unlisted" not in doc


def _long_processors():
    # A base class long enough to be cut into chunks, after an interface
    # that the indentation alone would take for the class around its methods.
    filler = "".join(f"  helper{i}(x: number): number {{\n    return x + {i}\n  }}\n\n" for i in range(40))
    return (
        "export interface Event {\n  path: string\n}\n\n"
        "export abstract class Processor<E extends Event> {\n"
        "  protected abstract setCookies(cookies: string[]): void\n\n"
        + filler
        + "  finish(event: E) {\n    const cookies = [event.path]\n    this.setCookies(cookies)\n  }\n}\n\n"
        "export class AProcessor extends Processor<Event> {\n"
        "  protected setCookies(cookies: string[]): void {\n    console.log(cookies.join(', '))\n  }\n}\n\n"
        "export class BProcessor extends Processor<Event> {\n"
        "  protected setCookies(cookies: string[]): void {\n    console.log(cookies.join(', '))\n  }\n}\n"
    )


def test_a_base_class_call_reaches_overrides_in_a_long_file(tmp_path):
    repo = Repo(tmp_path / "long")
    text = _long_processors()
    repo.write("src/handler.ts", text)
    repo.commit("base")
    repo.write("src/handler.ts", text.replace("cookies.join(', ')", "cookies[0]"))
    doc = json.loads(v.build_impact(repo.path, "HEAD"))
    callers = [(c["lines"], [(k["symbol"], k["evidence"], k.get("reason")) for k in c.get("callers", [])])
               for c in doc["changed"] if c.get("symbol") == "setCookies"]
    assert len(callers) == 2
    assert all(found == [("finish", "candidate", "dispatch")] for _, found in callers), callers
    assert "untested_unlisted" not in doc
