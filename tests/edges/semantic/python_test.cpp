#include "edges/semantic/python.hpp"

#include <gtest/gtest.h>

#include <set>

#include "edges/weights.hpp"
#include "run/resource.hpp"
#include "support/edge_fixtures.hpp"
#include "support/language_edges.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::make_fragment;

using testing::PathForm;
using Built = testing::BuiltMap;
const auto& kForms = testing::kPathForms;
constexpr const char* kPyRoot = testing::kTestRoot;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(PythonImports, ModulesAndFromEntries) {
  struct Case {
    const char* path;
    const char* text;
    std::vector<std::string> modules;
    std::vector<std::pair<std::string, std::vector<std::string>>> from;
  };
  const Case cases[] = {
      {"m.py", "import a.b.c\n", {"a", "a.b", "a.b.c"}, {}},
      {"m.py", "import os, sys\nimport numpy as np\n", {"numpy", "os"}, {}},
      {"m.py", "def f():\n    import inner\n# import x\n", {"inner"}, {}},
      {"pkg/sub/m.py", "from . import a, b as c\n", {"pkg", "pkg.sub"}, {{"pkg.sub", {"a", "b"}}}},
      {"pkg/sub/m.py", "from .x import y\n", {"pkg", "pkg.sub", "pkg.sub.x"}, {{"pkg.sub.x", {"y"}}}},
      {"pkg/sub/m.py", "from ..x import y\n", {"pkg", "pkg.x"}, {{"pkg.x", {"y"}}}},
      {"pkg/sub/m.py", "from ... import y\n", {}, {}},
      {"pkg/sub/m.py", "from ...x import y\n", {"x"}, {{"x", {"y"}}}},
      {"pkg/sub/m.py", "from .... import y\n", {}, {}},
      {"m.py", "from . import y\n", {}, {}},
      {"m.py", "from .x import y\n", {"x"}, {{"x", {"y"}}}},
      {"m.py", "from m import *\n", {"m"}, {{"m", {}}}},
      {"m.py", "from m import (\n    a,\n)\n", {"m"}, {{"m", {}}}},
      {"m.py", "from m import a, \\\n   b\n", {"m"}, {{"m", {"a"}}}},
      {"m.py", "from m import (a, b)\n", {"m"}, {{"m", {"a", "b"}}}},
      {"m.py", "from src.pkg import m\n", {"src", "src.pkg"}, {{"src.pkg", {"m"}}}},
      {"app/mod/x.py", "from . import y\n", {"app"}, {{"app", {"y"}}}},
  };
  for (const PathForm& form : kForms)
    for (const Case& c : cases) {
      auto got = python::imported_modules(c.text, form.prefix + c.path, kPyRoot);
      std::vector<std::string> modules(got.modules.begin(), got.modules.end());
      EXPECT_EQ(sorted(modules), sorted(c.modules)) << form.name << " " << c.path << ": " << c.text;
      EXPECT_EQ(got.from_imports, c.from) << form.name << " " << c.path << ": " << c.text;
    }
  StringSet prefixes;
  python::insert_module_prefixes(prefixes, "a..b");
  EXPECT_EQ(prefixes, (StringSet{"a", "a.", "a..b"}));
}

TEST(PythonNames, CallsInAsciiTextAreThePatternsMatches) {
  // ASCII text is scanned by hand: it must find the names the pattern finds,
  // keywords and built-ins left out, through nested and chained calls, space
  // of every kind before the parenthesis, names after digits and at the ends.
  static const Regex call(R"(\b([A-Za-z_]\w*)\s*\()");
  const std::string_view texts[] = {
      "f(x)", "f  (x)", "f\t\n\v\f\r(x)", "9f(x)", "x9(y)", "_a(b(c()))", "a.b(c).d (e)", "(f)(g)",
      "print(len(x)) + save(1)", "f", "f (", "(", "a(b", "a1b2(", "Foo(Bar) if(x) while (y)", "x = y\nz()",
  };
  for (std::string_view text : texts) {
    StringSet want = group_set(call, text);
    for (std::string_view keyword : {"print", "len", "if", "while"}) want.erase(std::string(keyword));
    EXPECT_EQ(python::call_names(text), want) << text;
  }
}

TEST(PythonNames, DefinitionsAndImportsOfAsciiTextAreThePatternsReading) {
  // ASCII text is scanned by hand, other text by the patterns; a first line
  // of a comment with a non-ASCII letter sends the same text to the
  // patterns. Line starts only, space of every kind and line feeds inside a
  // statement, and an import whose space runs to the end of the text.
  const std::string_view texts[] = {
      "def f(): pass\n  async   def  go():\n\tclass\tFoo:\n\v\fdef g",
      "def\n  def f\nclass\ndef g\n",
      "asyncdef x\ndefine y\n def 9x\nx = 1; def f\n@deco\ndef _h9(a):\n",
      "import a.b, c\nimport\nd\n  import  x.y.z\nimport (x)\ny = 2; import q\n",
      "from a import b\nfrom .x import (y,\n  z)\nfrom . import x\nfrom .. import *\n",
      "from a import  \n\n", "from a import\t", "from a import \n", "from a\nimport b as c",
      "from a importb import c\nfrom a import \\\n b\nfrom  a.b  import  c as d, e\n",
  };
  for (std::string_view text : texts) {
    const std::string other = "# \xc3\xa9\n" + std::string(text);
    auto strings = [](const std::vector<std::string_view>& v) { return std::vector<std::string>(v.begin(), v.end()); };
    EXPECT_EQ(strings(python::definition_names(text)), strings(python::definition_names(other))) << text;
    for (const char* path : {"m.py", "pkg/sub/m.py"}) {
      auto ascii = python::imported_modules(text, path, kPyRoot);
      auto patterns = python::imported_modules(other, path, kPyRoot);
      EXPECT_EQ(ascii.modules, patterns.modules) << text;
      EXPECT_EQ(ascii.from_imports, patterns.from_imports) << text;
    }
  }
  EXPECT_EQ(python::definition_names("def f():\n  class G: pass\nasync def h(): pass\n"),
            (std::vector<std::string_view>{"f", "G", "h"}));
}

TEST(PythonNames, CallsSkipKeywordsAndTypesAreCapitalised) {
  EXPECT_EQ(python::call_names("if (x):\n    print(len(y))\n    obj.save()\n    run (1)\n"),
            (StringSet{"save", "run"}));
  EXPECT_EQ(python::type_refs("x = Foo(bar) + Baz.q + True"), (StringSet{"Foo", "Baz", "True"}));
  EXPECT_TRUE(python::is_python_path("A.PY"));
  EXPECT_TRUE(python::is_python_path("x/stub.pyi"));
  EXPECT_FALSE(python::is_python_path(".py"));
  EXPECT_FALSE(python::is_python_path("x.pyc"));
}

Built py_build(const PathForm& form, std::vector<std::tuple<std::string, std::string, std::uint32_t>> files) {
  Built r;
  std::uint32_t line = 1;
  for (auto& [path, text, tokens] : files) {
    r.fragments.push_back(make_fragment(form.prefix + path, line, line + 5, text, FragmentKind::Function, tokens));
    line += 10;
  }
  return testing::build_map(PythonEdgeBuilder(), std::move(r.fragments));
}

TEST(PythonEdges, StrongAndWeakNameLinksWithModuleEdges) {
  for (const PathForm& form : kForms) {
    SCOPED_TRACE(form.name);
    // 0: imports b and calls f; 1: defines f; 2: the same call without the import.
    Built r = py_build(
        form, {{"a.py", "import b\nf()\n", 5}, {"b.py", "def f():\n    pass\n", 5}, {"c.py", "x = 1\nf ()\n", 5}});
    EXPECT_EQ(r.w(0, 1), 0.9750000000000001);
    EXPECT_EQ(r.w(1, 0), 0.48750000000000004);
    EXPECT_EQ(r.w(2, 1), 0.65 * 0.2);
    EXPECT_EQ(r.w(1, 2), 0.65 * 0.2 * 0.5);

    // A name of two letters is an identifier too: the reference weight is larger.
    Built s = py_build(form, {{"a.py", "import b\nfx()\n", 5}, {"b.py", "def fx(): pass\n", 5}, {"c.py", "fx()\n", 5}});
    EXPECT_EQ(s.w(0, 1), 0.7 * 1.5);
    EXPECT_EQ(s.w(2, 1), 0.7 * 0.2);
    EXPECT_EQ(s.edges.size(), 4u);

    // The module edge goes to b's representative (most tokens).
    Built m =
        py_build(form, {{"a.py", "import b\n", 1}, {"b.py", "def g(): pass\n", 1}, {"b.py", "def h(): pass\n", 9}});
    EXPECT_EQ(m.w(0, 2), 0.75);
    EXPECT_EQ(m.w(2, 0), 0.375);
    EXPECT_EQ(m.w(0, 1), 0.0);
  }
}

TEST(PythonEdges, OwnNamesSelfLinksAndSameFile) {
  for (const PathForm& form : kForms) {
    SCOPED_TRACE(form.name);
    Built r = py_build(form, {{"a.py", "def walk(n):\n    return walk(n - 1)\n", 1},
                              {"z.py", "def walk(): pass\n", 1},
                              {"a.py", "def other():\n    helper()\n", 1},
                              {"a.py", "def helper(): pass\n", 1}});
    // A recursive function names only itself: no link to the other `walk`.
    EXPECT_EQ(r.w(0, 1), 0.0);
    // Two functions of one file: weak (a file does not import itself).
    EXPECT_EQ(r.w(2, 3), 0.7 * 0.2);
    EXPECT_EQ(r.edges.weight(r.id(3), r.id(3)), 0.0);
  }
}

TEST(PythonEdges, NamesDefinedInMoreThanEightFilesAreNotLinked) {
  for (std::size_t definers : {8u, 9u}) {
    std::vector<std::tuple<std::string, std::string, std::uint32_t>> files = {{"use.py", "render()\n", 1}};
    for (std::size_t i = 0; i < definers; ++i) files.emplace_back("d" + std::to_string(i) + ".py", "def render(): pass\n", 1);
    Built r = py_build(kForms[0], files);
    for (std::size_t i = 1; i <= definers; ++i) EXPECT_EQ(r.w(0, i), definers == 8 ? 0.7 * 0.2 : 0.0) << definers;
  }
}

TEST(PythonEdges, ANameUsedInSixtyFiveFilesKeepsOnlyStrongLinks) {
  for (std::size_t users : {64u, 65u}) {
    std::vector<std::tuple<std::string, std::string, std::uint32_t>> files = {{"lib/core.py", "def shared(): pass\n", 1}};
    for (std::size_t i = 0; i < users; ++i)
      files.emplace_back("u" + std::to_string(i) + ".py", i == 0 ? "import core\nshared()\n" : "shared()\n", 1);
    Built r = py_build(kForms[1], files);
    EXPECT_EQ(r.w(1, 0), 0.7 * 1.5) << users;
    EXPECT_EQ(r.w(2, 0), users == 64 ? 0.7 * 0.2 : 0.0) << users;
  }
}

TEST(PythonEdges, ANameCountsOnceForEachFileThatUsesIt) {
  // Sixty-four files use the name, one of them in many fragments, and by
  // every form (call, word, several calls in one fragment): still 64 files,
  // so the weak links stay.
  std::vector<std::tuple<std::string, std::string, std::uint32_t>> files = {{"lib/core.py", "def shared(): pass\n", 1}};
  for (std::size_t i = 0; i < 64; ++i) files.emplace_back("u" + std::to_string(i) + ".py", "shared()\n", 1);
  for (const char* text : {"shared(1)\nshared(2)\n", "x = shared\n", "def g():\n    return shared ( )\n"})
    files.emplace_back("u5.py", text, 1);
  Built r = py_build(kForms[0], files);
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_EQ(r.w(i, 0), 0.7 * 0.2) << i;
}

TEST(PythonEdges, NamesAlikeInAllButOneByteLinkOnlyTheirOwnDefinitions) {
  // Names of every length up to past sixteen bytes, each beside others that
  // share its first and last bytes, its length or all but one inner byte.
  const std::vector<std::string> names = {
      "a",         "b",         "ab",        "ba",        "abc",       "acb",        "abcd",
      "abdc",      "abcdefg",   "abcdfeg",   "abcdefgh",  "abcdefgi",  "xabcdefgh",  "abcdefghijkl",
      "abcdefgXijkl", "abcdeXghijkl", "abcdefghijklmnop", "abcdefghXjklmnop", "abcdefghijklmnoq",
      "abcdefghijklmnopq", "abcdefghijklmnopr", "Widget", "Widgey", "Wodget"};
  std::vector<std::tuple<std::string, std::string, std::uint32_t>> files = {{"use.py", "", 1}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    files.emplace_back("d" + std::to_string(i) + ".py", "def " + names[i] + "(): pass\n", 1);
    std::get<1>(files[0]) += names[i] + "()\n";
  }
  Built r = py_build(kForms[0], files);
  EXPECT_EQ(r.edges.size(), 2u * names.size());
  for (std::size_t i = 1; i <= names.size(); ++i) EXPECT_GT(r.w(0, i), 0.0) << names[i - 1];
}

TEST(PythonEdges, EveryOneOfManyNamesLinksItsOwnDefinition) {
  // More names than the run's name table holds at first: every call still
  // finds its one definition, and only that one.
  std::vector<std::tuple<std::string, std::string, std::uint32_t>> files = {{"use.py", "", 1}};
  for (int i = 0; i < 1500; ++i) {
    files.emplace_back("d" + std::to_string(i) + ".py", "def name" + std::to_string(i) + "(): pass\n", 1);
    std::get<1>(files[0]) += "name" + std::to_string(i) + "()\n";
  }
  Built r = py_build(kForms[0], files);
  EXPECT_EQ(r.edges.size(), 2u * 1500);
  for (std::size_t i = 1; i <= 1500; ++i) {
    EXPECT_EQ(r.w(0, i), 0.7 * 0.2) << i;
    EXPECT_EQ(r.w(i, 0), 0.7 * 0.2 * 0.5) << i;
  }
}

TEST(PythonEdges, AliasesReachTheNarrowestDefinitionOfTheImportedName) {
  for (const PathForm& form : kForms) {
    SCOPED_TRACE(form.name);
    Built n;
    n.fragments = {make_fragment(form.prefix + "app.py", 1, 3, "from pkg.core import f as g\ng()\n"),
                   make_fragment(form.prefix + "pkg/core.py", 1, 9, "class Box:\n    def f(self): pass\n"),
                   make_fragment(form.prefix + "pkg/core.py", 2, 3, "def f(self): pass\n"),
                   make_fragment(form.prefix + "other.py", 1, 2, "def g(): pass\n")};
    n.edges = PythonEdgeBuilder().build(n.fragments, kPyRoot);
    EXPECT_EQ(n.w(0, 2), 0.9750000000000001);  // the call through the alias
    EXPECT_EQ(n.w(0, 1), 0.75);                // the module file (most tokens: the first of equals)
    EXPECT_EQ(n.w(0, 3), 0.0);                 // `g` is the alias, not other.py's g

    // No definition of `f` in the module: the alias links nothing, not even to g.
    Built m;
    m.fragments = {make_fragment(form.prefix + "app.py", 1, 3, "from pkg.core import f as g\ng()\n"),
                   make_fragment(form.prefix + "other.py", 1, 2, "def g(): pass\n")};
    m.edges = PythonEdgeBuilder().build(m.fragments, kPyRoot);
    EXPECT_TRUE(m.edges.empty());
  }
}

TEST(PythonEdges, PackageImportsAndRelativeFromImports) {
  for (const PathForm& form : kForms) {
    SCOPED_TRACE(form.name);
    Built r = py_build(form, {{"main.py", "import pkg.core\nfrom pkg.core import f, h\n", 1},
                              {"pkg/__init__.py", "def x(): pass\n", 1},
                              {"pkg/core.py", "def f(): pass\ndef h(): pass\n", 1},
                              {"pkg/a.py", "from . import x\n", 1},
                              {"src/pkg/core.py", "def h(): pass\n", 1}});
    EXPECT_EQ(r.w(0, 1), 0.75);
    EXPECT_EQ(r.w(0, 2), 0.75);
    EXPECT_EQ(r.w(3, 1), 0.75);
    // src/pkg/core.py is module pkg.core as well, but the module edge goes to
    // the first such file and `h` keeps the earlier of two equal spans.
    EXPECT_EQ(r.w(0, 4), 0.0);
  }
}

TEST(PythonEdges, EmptyWithoutPythonFragments) {
  std::vector<Fragment> fs = {make_fragment("a.js", 1, 2, "f()"), make_fragment(".py", 1, 2, "def f(): pass\nf()")};
  EXPECT_TRUE(PythonEdgeBuilder().build(fs, kPyRoot).empty());
}

TEST(PythonEdges, TheGovernorStopsTheBuildAtFragmentTwoHundredFiftySix) {
  std::vector<Fragment> fs = {make_fragment("lib/core.py", 1, 1, "def target(): pass\n")};
  for (std::uint32_t i = 0; i < 600; ++i)
    fs.push_back(make_fragment("u" + std::to_string(i) + ".py", 1, 1, "import core\ntarget()\n"));
  // Fragment 0 defines; fragments 1..255 each add two pairs before the second poll.
  auto gov = testing::governor_with_edge_limit(100);
  GovernorScope scope(gov);
  EdgeMap m = PythonEdgeBuilder().build(fs, kPyRoot);
  EXPECT_EQ(m.size(), 255u * 2);
  EXPECT_GT(m.weight(fs[255].id, fs[0].id), 0.0);
  EXPECT_EQ(m.weight(fs[256].id, fs[0].id), 0.0);
  EXPECT_EQ(builder_edge_charge(), 255u * 2);
  EXPECT_TRUE(gov->has_reason(LimitReason::EdgeContributionLimit));
}

TEST(PythonDiscovery, TwoHopsInBothDirections) {
  testing::TempDir dir;
  dir.write("a.py", "import b\n");
  dir.write("b.py", "import e\n");
  dir.write("c.py", "import a\n");
  dir.write("d.py", "import c\n");
  dir.write("e.py", "import f\n");
  dir.write("f.py", "x = 1\n");
  dir.write("pkg/__init__.py", "");
  dir.write("pkg/core.py", "");
  dir.write("src/pkg/m.py", "");
  dir.write("pkg/util.py", "");
  dir.write("pkg/x.py", "import pkg.m\nfrom .util import y\nimport pkg.core\n");
  dir.write("notes.md", "import a\n");
  const std::string root = dir.path();
  const std::vector<std::string> rel = {"b.py", "c.py", "d.py", "e.py", "f.py", "notes.md", "c.py"};
  for (bool joined : {true, false}) {
    SCOPED_TRACE(joined ? "root-joined" : "root-relative");
    auto p = [&](std::vector<std::string> v) { return testing::in_form(joined, root, std::move(v)); };
    PythonEdgeBuilder b;
    EXPECT_EQ(b.discover_related_files(p({"a.py"}), p(rel), root, nullptr), p({"b.py", "c.py", "d.py", "e.py"}));
    // Changed files never come back; a changed file outside the candidates is still read.
    EXPECT_EQ(b.discover_related_files(p({"a.py", "b.py"}), p({"c.py", "d.py", "e.py", "f.py"}), root, nullptr),
              p({"c.py", "d.py", "e.py", "f.py"}));
    EXPECT_TRUE(b.discover_related_files(p({"notes.md"}), p(rel), root, nullptr).empty());
    // Packages, prefixes, relative imports and a cut-off "src".
    const std::vector<std::string> pk = {"pkg/__init__.py", "pkg/core.py", "src/pkg/m.py", "pkg/util.py", "pkg/x.py"};
    EXPECT_EQ(b.discover_related_files(p({"pkg/x.py"}), p(pk), root, nullptr),
              p({"pkg/__init__.py", "pkg/core.py", "pkg/util.py", "src/pkg/m.py"}));
    EXPECT_EQ(b.discover_related_files(p({"pkg/__init__.py"}), p(pk), root, nullptr),
              p({"pkg/core.py", "pkg/util.py", "pkg/x.py", "src/pkg/m.py"}));
  }
  // The content cache answers before the disk.
  ContentCache cache;
  cache.emplace("f.py", std::make_shared<const std::string>("import a\n"));
  EXPECT_EQ(PythonEdgeBuilder().discover_related_files({"a.py"}, {"f.py"}, root, &cache),
            (std::vector<std::string>{"f.py"}));
}

}  // namespace
}  // namespace vornask
