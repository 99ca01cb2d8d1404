/*
 * Checks how Nim modules are linked by import, from and include statements and by calls to
 * declared procedures and types. The name tests pin what is read from the text, the build tests
 * compare complete edge tables, and the discovery test checks which candidates are returned and in
 * what order. Import resolution depends on the importing file's directory, so the fixture paths
 * carry as much meaning as their contents.
 */
#include "edges/semantic/nim.hpp"

#include <gtest/gtest.h>

#include "support/edge_fixtures.hpp"
#include "support/language_edges.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::edge_table;
using testing::kPathForms;
using testing::kTestRoot;
using testing::make_fragment;
using Table = std::map<std::string, double>;
using Names = std::vector<std::string>;

TEST(NimNames, ImportLists) {
  EXPECT_EQ(nim::imported_modules("import strutils, sequtils\n"), (Names{"strutils", "sequtils"}));
  // Modules under std/ and pkg/ are dropped, including a bracketed std list, which leaves mylib
  // alone.
  EXPECT_EQ(nim::imported_modules("import std/[os, strutils], mylib\nimport pkg/jester\n"), (Names{"mylib"}));
  // A bracket list is expanded with its prefix on each entry, and both the alias after "as" and a
  // trailing comment are cut off.
  EXPECT_EQ(nim::imported_modules("import ./[a, b]\nimport ./utils as u\nimport foo # note\n"),
            (Names{"./a", "./b", "./utils", "foo"}));
  // A list continued on the next line contributes its first line only.
  EXPECT_EQ(nim::imported_modules("import foo except bar\nimport x,\n  y\n"), (Names{"foo except bar", "x"}));
  // Names come out grouped by statement, not by position: imports first, then from, then include,
  // which here is the reverse of the text.
  EXPECT_EQ(nim::imported_modules("include common\nfrom utils import parse, render\nimport zeta\n"),
            (Names{"zeta", "utils", "common"}));
  // The export star is not part of a name. Foo is missing both when it follows "type" on the same
  // line and when it has a type parameter.
  EXPECT_EQ(nim::declarations("proc newParser*(s: string): Parser =\ntype\n  Parser* = object\ntype Foo = object\n"
                              "  Foo[T] = object\nfunc run() = discard\n"),
            (StringSet{"newParser", "Parser", "run"}));
}

TEST(NimBuild, NothingWithoutNimFiles) {
  EXPECT_TRUE(NimEdgeBuilder{}.build(std::vector<Fragment>{make_fragment("a.nimble", 1, 1, "import x\n")}, "").empty());
}

TEST(NimBuild, ImportsResolveNextToTheFileThenFromTheRoot) {
  for (const auto& [form, p] : kPathForms) {
    SCOPED_TRACE(form);
    const std::vector<Fragment> fs = {
        make_fragment(p + "src/app.nim", 1, 3,
                      "import strutils, sequtils\nimport ./utils as u\nimport ../common/types\nimport app\n"),
        make_fragment(p + "src/strutils.nim", 1, 1, "x\n"),
        make_fragment(p + "sequtils.nim", 1, 1, "x\n"),
        make_fragment(p + "src/utils.nim", 1, 1, "x\n"),
        make_fragment(p + "common/types.nim", 1, 1, "x\n"),
    };
    // strutils is found beside app.nim, while sequtils has no neighbour there and falls back to
    // the root. "import app" names the importing file itself and adds no edge.
    const Table expected = {
        {"src/app.nim:1 -> src/strutils.nim:1", 0.65}, {"src/strutils.nim:1 -> src/app.nim:1", 0.26},
        {"src/app.nim:1 -> sequtils.nim:1", 0.65},     {"sequtils.nim:1 -> src/app.nim:1", 0.26},
        {"src/app.nim:1 -> src/utils.nim:1", 0.65},    {"src/utils.nim:1 -> src/app.nim:1", 0.26},
        {"src/app.nim:1 -> common/types.nim:1", 0.65}, {"common/types.nim:1 -> src/app.nim:1", 0.26},
    };
    EXPECT_EQ(edge_table(NimEdgeBuilder{}.build(fs, kTestRoot), kTestRoot), expected);
  }
}

TEST(NimBuild, CallsOfProceduresAndTypes) {
  const std::vector<Fragment> fs = {
      make_fragment("a.nim", 1, 3, "proc newParser*(s: string): Parser =\ntype\n  Parser* = object\n"),
      make_fragment("b.nim", 1, 3, "let p = newParser(src)\nlet q = Parser(kind: pkJson)\necho(\"x\")\n"),
      make_fragment("c.nim", 1, 2, "proc run() = discard\nrun()\n"),
      make_fragment("d.nim", 1, 1, "proc run() = discard\nproc echo() = discard\nproc seq() = discard\n"),
      make_fragment("e.nim", 1, 1, "var s: seq[int]\necho(1)\n"),
  };
  // c.nim declares the run it calls, so it is not linked to the run in d.nim. Calling echo makes
  // no edge either, as b.nim shows, so e.nim reaches d.nim through seq, at the identifier weight
  // 0.55 and not the call weight 0.6.
  const Table expected = {
      {"b.nim:1 -> a.nim:1", 0.6},  {"a.nim:1 -> b.nim:1", 0.24},
      {"e.nim:1 -> d.nim:1", 0.55}, {"d.nim:1 -> e.nim:1", 0.22000000000000003},
  };
  EXPECT_EQ(edge_table(NimEdgeBuilder{}.build(fs, "")), expected);
}

TEST(NimDiscovery, ImportsInTextOrder) {
  testing::TempDir dir;
  dir.write("src/app.nim", "import zeta, models\nimport alpha\ninclude beta\n");
  dir.write("src/other.nim", "import models\n");
  const std::vector<std::string> candidates = {"alpha.nim", "src/models.nim", "models.nim", "src/zeta.nim",
                                               "src/beta.nim"};
  const std::vector<std::string> found =
      NimEdgeBuilder{}.discover_related_files({"src/app.nim", "src/other.nim"}, candidates, dir.path(), nullptr);
  // The result follows the imports, not the candidate list. models resolves beside its importer,
  // so src/models.nim wins over models.nim, and it appears once although both changed files import
  // it.
  EXPECT_EQ(found, (Names{"src/zeta.nim", "src/models.nim", "alpha.nim", "src/beta.nim"}));
}

}  // namespace
}  // namespace vornask
