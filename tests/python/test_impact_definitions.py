"""build_impact end to end: which definitions a change reports, layout-only
changes, stale references to deleted paths and schema contracts."""

import json

import pytest

import _vornask as v
from conftest import Repo


@pytest.fixture
def proj(tmp_path):
    return Repo(tmp_path / "proj")


def impact(repo, rng="HEAD"):
    return json.loads(v.build_impact(repo.path, rng))


def reported(doc):
    return [(c["path"], c.get("symbol"), c["kind"]) for c in doc["changed"]]


BOX_PY = """\
class Box:
    def __init__(self, n):
        self.n = n

    def grow(self):
        return self.n + 1


def helper(a, b):
    return a + b
"""

POINT_RS = """\
pub struct Point {
    pub x: i32,
}

impl Point {
    pub fn new() -> Self {
        Point { x: 0 }
    }
}
"""


@pytest.mark.parametrize(
    "path, before, old, new, expected",
    [
        # A line inside a method: the method, not its class.
        ("pkg/box.py", BOX_PY, "return self.n + 1", "return self.n + 2", [("pkg/box.py", "grow", "function")]),
        # The body of __init__: the class it constructs.
        ("pkg/box.py", BOX_PY, "self.n = n", "self.n = n * 2", [("pkg/box.py", "Box", "class")]),
        # A struct and its impl block both changed: the struct only.
        (
            "src/lib.rs",
            POINT_RS,
            "    pub x: i32,\n}\n\nimpl Point {\n",
            "    pub x: i64,\n}\n\nimpl Point where Self: Sized {\n",
            [("src/lib.rs", "Point", "struct")],
        ),
        # A new function right above an unchanged one: only the new one.
        (
            "pkg/box.py",
            BOX_PY,
            "def helper(a, b):",
            "def fresh():\n    return 0\n\n\ndef helper(a, b):",
            [("pkg/box.py", "fresh", "function")],
        ),
        # A constant inserted at the top of an impl block, next to the struct
        # change: the method below it is the insertion's neighbour, not changed.
        (
            "src/lib.rs",
            POINT_RS,
            "    pub x: i32,\n}\n\nimpl Point {\n",
            "    pub x: i64,\n}\n\nimpl Point {\n    const ZERO: i32 = 0;\n\n",
            [("src/lib.rs", "Point", "struct"), ("src/lib.rs", "ZERO", "definition")],
        ),
        # A function appended after blank lines, and a new one-line
        # definition: the added lines are their own text, so they are reported.
        ("pkg/box.py", BOX_PY, "    return a + b\n", "    return a + b\n\n\ndef late():\n    return 0\n",
         [("pkg/box.py", "late", "function")]),
        ("web/consts.ts", "export const A = 1;\n", "export const A = 1;\n", "export const A = 1;\nexport const B = 2;\n",
         [("web/consts.ts", "B", "variable")]),
    ],
)
def test_the_definitions_a_change_reports(proj, path, before, old, new, expected):
    proj.write(path, before)
    proj.write("Cargo.toml", "[package]\nname = \"p\"\n")
    proj.commit("base")
    assert old in before
    proj.write(path, before.replace(old, new))
    doc = impact(proj)
    assert reported(doc) == expected
    assert doc["empty"] is False


def test_layout_only_changes(proj):
    proj.write("pkg/calc.py", "def total(xs):\n    s = 0\n    for x in xs:\n        s += x\n    return s\n")
    proj.write(
        "pkg/order.py",
        "def first():\n    return 1\n\n\ndef second():\n    return 2\n\n\ndef third():\n    return 3\n",
    )
    proj.commit("base")
    # Reindented with tabs, same code.
    proj.write("pkg/calc.py", "def total(xs):\n\ts = 0\n\tfor x in xs:\n\t\ts += x\n\treturn s\n")
    # third moved above first, unchanged.
    proj.write(
        "pkg/order.py",
        "def third():\n    return 3\n\n\ndef first():\n    return 1\n\n\ndef second():\n    return 2\n",
    )
    doc = impact(proj)
    assert doc["changed"] == []
    assert "pkg/calc.py::total (1-5)" in doc["layout_only"]
    assert any(e.startswith("pkg/order.py::") for e in doc["layout_only"])
    assert doc["empty"] is True


def test_deleted_module_named_by_a_relative_import(proj):
    proj.write("pkg/__init__.py", "")
    proj.write("pkg/models/__init__.py", "")
    proj.write("pkg/models/user.py", "class User:\n    pass\n")
    proj.write("pkg/api/views.py", "from ..models.user import User\n\n\ndef show():\n    return User()\n")
    proj.commit("base")
    proj.remove("pkg/models/user.py")
    doc = impact(proj)
    assert doc["deleted_files"] == ["pkg/models/user.py"]
    assert doc["stale_references"] == [
        {"path": "pkg/api/views.py", "target": "pkg/models/user.py", "kind": "deleted", "line": 1}
    ]
    assert doc["empty"] is False


def test_renamed_file_references_and_the_caps(proj):
    proj.write("lib/helpers.js", "export function h() { return 1; }\n")
    for i in range(30):
        proj.write(f"app/m{i:02}.js", f"import {{ h }} from '../lib/helpers.js';\nexport const v{i} = h();\n")
    proj.commit("base")
    proj.git("mv", "lib/helpers.js", "lib/tools.js")
    doc = impact(proj)
    refs = doc["stale_references"]
    assert len(refs) == 8
    assert doc["stale_references_omitted"] == 22
    assert {r["target"] for r in refs} == {"lib/helpers.js"}
    assert {r["kind"] for r in refs} == {"renamed to lib/tools.js"}
    assert [r["path"] for r in refs] == [f"app/m{i:02}.js" for i in range(8)]


def test_a_file_name_that_still_exists_is_no_reference(proj):
    proj.write("a/util.py", "X = 1\n")
    proj.write("b/util.py", "Y = 2\n")
    proj.write("c/only_here.py", "Z = 3\n")
    proj.write("docs/notes.md", "See util.py for the helpers.\nAlso a/util.py itself.\nAnd only_here.py.\n")
    proj.commit("base")
    proj.remove("a/util.py")
    proj.remove("c/only_here.py")  # deleted from the working tree, still in the index
    doc = impact(proj)
    # The bare name util.py could mean b/util.py; only the full path counts.
    # A name no other file bears is matched on its own.
    assert doc["stale_references"] == [
        {"path": "docs/notes.md", "target": "a/util.py", "kind": "deleted", "line": 2},
        {"path": "docs/notes.md", "target": "c/only_here.py", "kind": "deleted", "line": 3},
    ]


def test_schema_contracts(proj):
    proj.write("db/schema.rb", "ActiveRecord::Schema.define do\nend\n")
    proj.write("db/migrate/001_users.rb", "class CreateUsers\nend\n")
    proj.write("api/openapi.yaml", "openapi: 3.0.0\n")
    proj.write("proto/user.proto", "// users\nsyntax = \"proto3\";\n")
    proj.write("migrations/README.md", "How to migrate.\n")
    proj.write("schema/README.md", "About the schema.\n")
    proj.write("sql/views.sql", "-- views\nCREATE VIEW a AS SELECT 1;\n")
    proj.commit("base")
    proj.write("db/schema.rb", "ActiveRecord::Schema.define do\n  create_table :users\nend\n")
    proj.write("db/migrate/001_users.rb", "class CreateUsers\n  def up; end\nend\n")
    proj.write("api/openapi.yaml", "openapi: 3.1.0\n")
    proj.write("proto/user.proto", "// the users\nsyntax = \"proto3\";\n")  # a comment only
    proj.write("migrations/README.md", "How to migrate, again.\n")
    proj.write("schema/README.md", "About the schema, again.\n")
    proj.write("sql/views.sql", "-- views\nCREATE VIEW a AS SELECT 2;\n")
    doc = impact(proj)
    assert doc["contracts"] == [
        {"path": p, "kind": "schema"}
        for p in ["api/openapi.yaml", "db/migrate/001_users.rb", "db/schema.rb", "sql/views.sql"]
    ]
    assert "contracts_omitted" not in doc


def test_contracts_are_capped_at_twelve(proj):
    for i in range(15):
        proj.write(f"db/migrations/{i:03}_step.sql", f"CREATE TABLE t{i} (id INT);\n")
    proj.commit("base")
    for i in range(15):
        proj.write(f"db/migrations/{i:03}_step.sql", f"CREATE TABLE t{i} (id BIGINT);\n")
    doc = impact(proj)
    assert [c["path"] for c in doc["contracts"]] == [f"db/migrations/{i:03}_step.sql" for i in range(12)]
    assert doc["contracts_omitted"] == 3


def test_latin1_source_changed_in_the_working_tree(proj):
    proj.write("pkg/legacy.py", "def greet():\n    return 'hi'\n\n\ndef part():\n    return 1\n")
    proj.commit("base")
    (proj.root / "pkg/legacy.py").write_bytes(b"def greet():\n    return 'h\xe9'\n\n\ndef part():\n    return 1\n")
    doc = impact(proj)
    assert all(c["kind"] != "removed" for c in doc["changed"])
    assert "non_utf8_content" in doc["limits"]


LIB_RS = """\
pub mod shapes;

pub fn area(w: u32, h: u32) -> u32 {
    w * h
}

fn hidden(w: u32) -> u32 {
    w
}
"""


def test_public_api_contracts(proj):
    proj.write("Cargo.toml", "[package]\nname = \"c\"\n")
    proj.write("src/lib.rs", LIB_RS)
    proj.write("src/shapes.rs", "pub fn side(x: u32) -> u32 {\n    x\n}\n")
    proj.write("src/internal.rs", "pub fn inner(x: u32) -> u32 {\n    x\n}\n")
    proj.commit("base")
    proj.write(
        "src/lib.rs",
        LIB_RS.replace("pub fn area(w: u32, h: u32)", "pub fn area(w: u64, h: u64)")
        .replace("fn hidden(w: u32)", "fn hidden(w: u64)"),
    )
    proj.write("src/shapes.rs", "pub fn side(x: u32) -> u32 {\n    x + 1\n}\n")  # the body only
    proj.write("src/internal.rs", "pub fn inner(x: u64) -> u64 {\n    x\n}\n")  # no pub mod reaches it
    doc = impact(proj)
    assert doc["contracts"] == [{"path": "src/lib.rs", "symbol": "area", "kind": "public_api"}]


LIB_PY = """\
def parse(text):
    def step(part):
        return part
    return [step(p) for p in text]


def _cache(text):
    return text


class Reader:
    def read(self, path):
        return path

    def _open(self, path):
        return path
"""

LIB_GO = """\
package lib

func Parse(text string) string {
\treturn text
}
"""

LIB_TEST_GO = """\
package lib

import "testing"

func TestParse(t *testing.T) {
\tParse("a")
}
"""

TEST_LIB_PY = """\
from pkg.lib import parse


def test_parse():
    assert parse("ab") == ["a", "b"]
"""


def test_public_api_contracts_of_python_and_of_tests(proj):
    proj.write("pkg/lib.py", LIB_PY)
    proj.write("tests/test_lib.py", TEST_LIB_PY)
    proj.write("lib/lib.go", LIB_GO)
    proj.write("lib/lib_test.go", LIB_TEST_GO)
    proj.commit("base")
    # Every signature gains a required parameter.
    proj.write(
        "pkg/lib.py",
        LIB_PY.replace("parse(text)", "parse(text, sep)")
        .replace("step(part)", "step(part, n)")
        .replace("_cache(text)", "_cache(text, n)")
        .replace("read(self, path)", "read(self, path, mode)")
        .replace("_open(self, path)", "_open(self, path, mode)"),
    )
    proj.write("tests/test_lib.py", TEST_LIB_PY.replace("test_parse()", "test_parse(tmp_path)"))
    proj.write("lib/lib.go", LIB_GO.replace("text string", "text, sep string"))
    proj.write("lib/lib_test.go", LIB_TEST_GO.replace("t *testing.T", "t *testing.T, n int"))
    doc = impact(proj)
    # A public module- or class-level Python definition is a contract; a
    # private one, a function's local and anything a test file declares is not.
    assert sorted((c["path"], c["symbol"]) for c in doc["contracts"] if c["kind"] == "public_api") == [
        ("lib/lib.go", "Parse"),
        ("pkg/lib.py", "parse"),
        ("pkg/lib.py", "read"),
    ]


def test_removed_python_definitions_are_api_by_their_name(proj):
    proj.write("pkg/lib.py", LIB_PY)
    proj.write("tests/test_lib.py", TEST_LIB_PY + "\n\ndef test_again():\n    assert parse('') == []\n")
    proj.commit("base")
    proj.write("pkg/lib.py", "def other(text):\n    return text\n")
    proj.write("tests/test_lib.py", TEST_LIB_PY)
    doc = impact(proj)
    removed = sorted(c["symbol"] for c in doc["contracts"] if c["kind"] == "removed_api")
    assert removed == ["Reader", "parse", "read"]


def test_unanalysed_changed_files(proj):
    proj.write("pkg/good.py", "def ok():\n    return 1\n")
    proj.write("pkg/half.py", "def ok():\n    return 1\n")
    proj.commit("base")
    proj.write("pkg/half.py", "def ok():\n    return 1\n\n\ndef broken(:\n    pass\n")
    proj.write("pkg/good.py", "def ok():\n    return 2\n")
    doc = impact(proj)
    files = doc["unanalysed_files"]
    assert [f["path"] for f in files] == ["pkg/half.py"]
    assert files[0]["reason"] == "parse_partial"
    assert files[0]["language"] == "python"
    assert files[0]["lines"] and all(n >= 5 for n in files[0]["lines"])


def test_callers_are_bound_by_the_ranges_files_not_the_working_tree(proj):
    # The caller's import is edited in the working tree only: a run of the
    # committed range must still read the committed import and bind the call.
    proj.write("lib.py", "def compute(x):\n    return x + 1\n")
    proj.write("other.py", "def compute(x):\n    return 0\n")
    proj.write("main.py", "from lib import compute\n\n\ndef run():\n    return compute(2)\n")
    proj.commit("initial")
    proj.write("lib.py", "def compute(x):\n    return x + 2\n")
    proj.commit("change")
    proj.write("main.py", "from other import compute\n\n\ndef run():\n    return compute(2)\n")

    def callers(rng):
        by_symbol = {c["symbol"]: c for c in impact(proj, rng)["changed"]}
        return [(c["path"], c.get("symbol"), c["evidence"]) for c in by_symbol["compute"].get("callers", [])]

    assert callers("HEAD~1..HEAD") == [("main.py", "run", "resolved")]
    # Against the working tree, main.py calls the other module's compute.
    assert ("main.py", "run", "resolved") not in callers("HEAD~1")


MODE_GO = """\
package gin

import "os"

// SetMode sets the mode of the engine.
func SetMode(value string) {
	os.Setenv("GIN_MODE", value)
	current = value
}

// Mode returns the mode of the engine.
func Mode() string {
	return current
}

var current = "debug"
"""

ENGINE_GO = """\
package gin

func Setup() {
	SetMode("release")
}
"""


@pytest.mark.parametrize("staged", [False, True])
@pytest.mark.parametrize("moved_text", [MODE_GO, MODE_GO.replace('"debug"', '"test"'), "package gin\n"])
def test_a_moved_definition_is_not_removed(proj, staged, moved_text):
    proj.write("mode.go", MODE_GO)
    proj.write("engine.go", ENGINE_GO)
    proj.commit("base")
    proj.remove("mode.go")
    # The third move leaves the definitions to a file unlike the old one.
    proj.write("mode_moved.go", moved_text)
    if moved_text == "package gin\n":
        proj.write("settings.go", MODE_GO.replace("package gin", "package gin\n\n// Moved here."))
    if staged:
        proj.git("add", "-A")
    doc = impact(proj)
    assert [c for c in doc["changed"] if c["kind"] == "removed"] == []
    assert [c for c in doc.get("contracts", []) if c["kind"] == "removed_api"] == []


def test_a_definition_moved_into_another_changed_file_is_not_removed(proj):
    set_mode = MODE_GO[MODE_GO.index("// SetMode") : MODE_GO.index("// Mode returns")]
    proj.write("mode.go", MODE_GO + "\nfunc (s *Server) Close() {}\n")
    proj.write("utils.go", "package gin\n\nfunc (o *Other) Close() {}\n\nfunc keep() int {\n\treturn 1\n}\n")
    proj.commit("base")
    proj.write("mode.go", MODE_GO.replace(set_mode, ""))
    proj.write("utils.go", "package gin\n\nfunc (o *Other) Close() {}\n\nfunc keep() int {\n\treturn 2\n}\n\n" + set_mode)
    # SetMode lives on in utils.go; the Close that utils.go had all along is another one.
    removed = [c["symbol"] for c in impact(proj)["changed"] if c["kind"] == "removed"]
    assert removed == ["Close"]


def test_a_removed_definition_of_another_kind_stays_removed(proj):
    proj.write("mode.go", MODE_GO)
    proj.write("engine.go", ENGINE_GO)
    proj.commit("base")
    proj.remove("mode.go")
    # The new file names a type SetMode, not a function.
    proj.write("kinds.go", "package gin\n\ntype SetMode struct {\n\tvalue string\n}\n")
    removed = [c["symbol"] for c in impact(proj)["changed"] if c["kind"] == "removed"]
    assert "SetMode" in removed and "Mode" in removed


def test_callers_of_a_removed_definition_are_code_not_comments_or_strings(proj):
    proj.write("store.go", "package store\n\nfunc Fetch(key string) string {\n\treturn key\n}\n\nfunc Keep() {}\n")
    proj.write(
        "use.go",
        "package store\n\n"
        "// Fetch is gone soon\n"
        "func Use() string {\n"
        '\tmsg := "please Fetch the data"\n'
        "\t_ = msg\n"
        '\treturn Fetch("k")\n'
        "}\n\n"
        "/* a block that says Fetch(\"x\") */\n"
        "func Later() string {\n"
        '\treturn `raw Fetch(` + "Fetch"\n'
        "}\n\n"
        "func Ref() func(string) string {\n"
        "\treturn Fetch // a reference\n"
        "}\n",
    )
    proj.commit("base")
    proj.write("store.go", "package store\n\nfunc Keep() {}\n")
    (gone,) = [c for c in impact(proj)["changed"] if c["kind"] == "removed"]
    assert gone["symbol"] == "Fetch"
    callers = sorted((c.get("symbol"), c.get("relation", "call"), c["sites"]) for c in gone["callers"])
    assert callers == [("Ref", "reference", [16]), ("Use", "call", [7])]


GO_METHOD = """\
package server

type Server struct {
	name string
}

// Name returns the name
// of the server.
func (s *Server) Name() string {
	return s.name
}

func (s *Server) Other() int {
	return 1
}
"""


def test_a_method_changed_with_its_comment_keeps_its_name(proj):
    proj.write("server.go", GO_METHOD)
    proj.commit("base")
    proj.write(
        "server.go",
        GO_METHOD.replace("// of the server.", "// of this server.").replace("return s.name", 'return "<" + s.name + ">"'),
    )
    # The comment's lines and the method's are one changed run, under the method's name.
    changed = [f for f in v.build_diff_context(proj.path, "HEAD")["fragments"] if f.get("role") == "changed"]
    assert [(f["lines"], f["kind"], f.get("symbol")) for f in changed] == [("7-11", "function", "Name")]
    assert [(c.get("symbol"), c["kind"]) for c in impact(proj)["changed"]] == [("Name", "function")]


def test_public_api_compares_each_file_with_its_own_old_text(proj):
    # Many changed files, so their old texts are read side by side; each
    # definition must still be compared with its own file's old text, a
    # renamed file's under its old path.
    body = "def {name}({args}):\n    return {value}\n"
    for i in range(12):
        proj.write(f"pkg/mod{i}.py", body.format(name=f"fn{i}", args="a", value=i))
    proj.write("pkg/old_name.py", body.format(name="moved", args="a", value=0))
    proj.write("pkg/old_changed.py", body.format(name="moved_changed", args="a", value=0))
    proj.commit("base")
    for i in range(12):
        # Even files keep their signature, odd ones gain a parameter.
        args = "a" if i % 2 == 0 else "a, b"
        proj.write(f"pkg/mod{i}.py", body.format(name=f"fn{i}", args=args, value=i + 100))
    proj.git("mv", "pkg/old_name.py", "pkg/new_name.py")
    proj.write("pkg/new_name.py", body.format(name="moved", args="a", value=1))
    proj.git("mv", "pkg/old_changed.py", "pkg/new_changed.py")
    proj.write("pkg/new_changed.py", body.format(name="moved_changed", args="a, b", value=1))
    proj.write("pkg/fresh.py", body.format(name="fresh", args="a", value=1))
    proj.git("add", "-A")
    proj.commit("change")
    doc = impact(proj, "HEAD~1..HEAD")
    assert sorted(c["symbol"] for c in doc["contracts"] if c["kind"] == "public_api") == [
        "fn1", "fn11", "fn3", "fn5", "fn7", "fn9", "fresh", "moved_changed",
    ]
