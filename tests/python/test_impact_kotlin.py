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
