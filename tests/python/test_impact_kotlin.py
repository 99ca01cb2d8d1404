"""build_impact on Kotlin sources: public API contracts against the old
revision's declarations, and removed declarations with their callers."""

import json

import pytest

import _vornask as v
from conftest import Repo

STORE_KT = """\
package shop

class Store {
    fun save(item: String): Int {
        return 1
    }

    private fun tidy(item: String): Int {
        return 2
    }

    fun drop(item: String): Int {
        return 3
    }
}
"""

USE_KT = """\
package shop

fun checkout(store: Store): Int {
    return store.drop("x")
}
"""


@pytest.fixture
def shop(tmp_path):
    repo = Repo(tmp_path / "shop")
    repo.write("src/Store.kt", STORE_KT)
    repo.write("src/Use.kt", USE_KT)
    return repo, repo.commit("base")


def contracts(doc):
    return sorted((c["kind"], c.get("symbol")) for c in doc.get("contracts", []))


@pytest.mark.parametrize(
    "old, new, expected",
    [
        # A private function, signature and all: nobody else's contract.
        ("private fun tidy(item: String): Int {", "private fun tidy(item: String, n: Int): Int {", []),
        ("fun save(item: String): Int {", "fun save(item: String, n: Int): Int {", [("public_api", "save")]),
        # The body alone: the signature the old revision had is still there.
        ("return 1", "return 10", []),
    ],
)
def test_public_api_contract(shop, old, new, expected):
    repo, base = shop
    repo.write("src/Store.kt", STORE_KT.replace(old, new))
    repo.commit("change")
    doc = json.loads(v.build_impact(repo.path, base + "..HEAD"))
    assert contracts(doc) == expected
    assert doc.get("limits", []) == []


def test_removed_declaration_lists_the_callers_that_still_bind(shop):
    repo, base = shop
    start = STORE_KT.index("    fun drop")
    repo.write("src/Store.kt", STORE_KT[:start].rstrip() + "\n}\n")
    repo.commit("drop it")
    doc = json.loads(v.build_impact(repo.path, base + "..HEAD"))
    removed = [c for c in doc["changed"] if c["kind"] == "removed"]
    assert [c["symbol"] for c in removed] == ["drop"]
    assert [(c["path"], c.get("symbol"), c["evidence"]) for c in removed[0]["callers"]] == [
        ("src/Use.kt", "checkout", "resolved")
    ]
    assert contracts(doc) == [("removed_api", "drop")]


@pytest.mark.parametrize("python_callers", [0, 4])
def test_candidate_caller_in_another_module_survives_a_busy_python_change(tmp_path, python_callers):
    # The app module declares no dependency on the library, so its call is a
    # candidate; the Python callers make the change large enough that the
    # caller is also linked to the target by an edge of another kind.
    repo = Repo(tmp_path / "mixed")
    repo.write("settings.gradle.kts", 'include(":klib", ":app")\n')
    for module in ("klib", "app"):
        repo.write(f"{module}/build.gradle.kts", 'plugins {\n    kotlin("jvm")\n}\n')
    helper = "package k\n\nfun helperFn(): Int {\n    return 1\n}\n"
    repo.write("klib/src/main/kotlin/k/Helper.kt", helper)
    repo.write("app/src/main/kotlin/k/App.kt", "package k\n\nfun useK0(): Int {\n    return helperFn()\n}\n")
    repo.write("py/lib.py", "def compute(x):\n    return x + 1\n")
    for i in range(python_callers):
        repo.write(f"py/use{i}.py", f"from lib import compute\n\n\ndef run{i}():\n    return compute({i})\n")
    base = repo.commit("base")
    repo.write("klib/src/main/kotlin/k/Helper.kt", helper.replace("return 1", "return 2"))
    repo.write("py/lib.py", "def compute(x):\n    return x + 2\n")
    repo.commit("change")
    doc = json.loads(v.build_impact(repo.path, base + "..HEAD"))
    by_symbol = {c["symbol"]: c for c in doc["changed"]}
    assert [(c["path"], c["symbol"], c["evidence"], c.get("reason")) for c in by_symbol["helperFn"]["callers"]] == [
        ("app/src/main/kotlin/k/App.kt", "useK0", "candidate", "project_dependency_unknown")
    ]
    assert len(by_symbol.get("compute", {}).get("callers", [])) == python_callers
    assert doc.get("limits", []) == [] and doc.get("truncated", 0) == 0
