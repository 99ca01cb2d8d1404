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


HEADERS_KT = """\
package lib

class Headers {
    companion object {
        fun headersOf(vararg values: String): Headers {
            return Headers()
        }

        fun String.toUrl(): Headers {
            return Headers()
        }
    }
}
"""


def test_callers_through_companion_imports_are_found(tmp_path):
    repo = Repo(tmp_path / "http")
    repo.write("src/lib/Headers.kt", HEADERS_KT)
    repo.write("src/app/Bare.kt", "package app\n\nimport lib.Headers.Companion.headersOf\n\n"
               "fun bare(): Any {\n    return headersOf(\"a\")\n}\n")
    repo.write("src/app/Owner.kt", "package app\n\nimport lib.Headers.headersOf\n\n"
               "fun owner(): Any {\n    return headersOf(\"b\")\n}\n")
    repo.write("src/app/Qualified.kt", "package app\n\nimport lib.Headers\n\n"
               "fun qualified(): Any {\n    return Headers.headersOf(\"c\")\n}\n")
    repo.write("src/app/Url.kt", "package app\n\nimport lib.Headers.Companion.toUrl\n\n"
               "fun literal(): Any {\n    return \"http://x\".toUrl()\n}\n\n"
               "fun String.mine(): Any {\n    return toUrl()\n}\n")
    repo.commit("base")

    def callers(symbol):
        doc = json.loads(v.build_impact(repo.path, "HEAD", symbol=symbol, budget=-1))
        return sorted((c["symbol"], c["evidence"]) for d in doc["changed"] for c in d.get("callers", []))

    assert callers("lib.Headers.Companion.headersOf") == [
        ("bare", "resolved"), ("owner", "resolved"), ("qualified", "resolved")
    ]
    assert callers("lib.Headers.Companion.toUrl") == [("literal", "resolved"), ("mine", "resolved")]


TAGS_KT = """\
package lib

import java.util.concurrent.atomic.AtomicReference

class Tags(val items: Map<String, Any>)

fun AtomicReference<Tags>.computeIfAbsent(key: String, make: () -> Any): Any {
    return get().items[key] ?: make()
}
"""

TAGS_TEST_KT = """\
package lib

import java.util.concurrent.atomic.AtomicReference
import kotlin.test.Test

class TagsTest {
    @Test
    fun computesWhenEmpty() {
        val tags = AtomicReference(Tags(mapOf()))
        tags.computeIfAbsent("a") { 1 }
    }

    @Test
    fun keepsWhatIsThere() {
        val tags = AtomicReference(Tags(mapOf("a" to 2)))
        tags.computeIfAbsent("a") { 1 }
    }
}
"""


def test_a_definition_its_new_tests_call_is_tested(tmp_path):
    repo = Repo(tmp_path / "tags")
    repo.write("src/main/kotlin/lib/Tags.kt", "package lib\n\nclass Tags(val items: Map<String, Any>)\n")
    repo.write("src/test/kotlin/lib/OtherTest.kt", "package lib\n\nclass OtherTest\n")
    repo.commit("base")
    repo.write("src/main/kotlin/lib/Tags.kt", TAGS_KT)
    repo.write("src/test/kotlin/lib/TagsTest.kt", TAGS_TEST_KT)
    doc = json.loads(v.build_impact(repo.path, "HEAD"))
    assert doc["tests_known"] is True
    listed = doc.get("untested_called_in_diff", []) + doc.get("untested_unlisted", [])
    assert not any("computeIfAbsent" in entry for entry in listed), listed
    assert not any(c.get("untested") for c in doc["changed"] if c.get("symbol") == "computeIfAbsent")
