/*
 * Checks how OCaml files are linked through opened modules, module qualifiers and declared names.
 * A module name can lead to an implementation, an interface or a declaration inside another file,
 * and the build tests cover these routes by comparing full edge tables. The discovery test applies
 * the same kinds of reference to a changed file on disk and a list of candidate paths.
 */
#include "edges/semantic/ocaml.hpp"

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

TEST(OCamlNames, DeclarationsOpensAndQualifiers) {
  // The word right after "let" is what is taken, hence "rec". Letter case is kept here, so the
  // module Config and the type config are two entries.
  EXPECT_EQ(ocaml::declarations("let rec walk x = x\ntype 'a tree = Leaf\nlet () = ()\nmodule type S = sig end\n"
                                "module Config = struct end\nval parse : string -> t\ntype config = int\n"),
            (StringSet{"rec", "Config", "parse", "config"}));
  // Only the first segment counts and its first letter is raised, so "open foo" and "open Foo.Bar"
  // both become Foo.
  EXPECT_EQ(ocaml::opened_modules("open foo\nopen Foo.Bar\ninclude Stdlib\n"), (StringSet{"Foo", "Stdlib"}));
  // For a longer path just the outermost module is kept: Foo.Bar.baz gives Foo, not Bar.
  EXPECT_EQ(ocaml::module_refs("Foo.Bar.baz x; List.map f"), (StringSet{"Foo", "List"}));
}

TEST(OCamlBuild, NothingWithoutOCamlFiles) {
  EXPECT_TRUE(OCamlEdgeBuilder{}.build(std::vector<Fragment>{make_fragment("a.mll", 1, 1, "open Parser\n")}, "").empty());
}

TEST(OCamlBuild, OpenReachesImplementationAndInterface) {
  for (const auto& [form, p] : kPathForms) {
    SCOPED_TRACE(form);
    const std::vector<Fragment> fs = {
        make_fragment(p + "bin/main.ml", 1, 2, "open Parser\nlet () = run ()\n", FragmentKind::Function, 5),
        make_fragment(p + "bin/main.ml", 4, 5, "let helper = 1\n", FragmentKind::Function, 1),
        make_fragment(p + "lib/parser.ml", 1, 2, "include Parser\nlet run () = ()\n"),
        make_fragment(p + "lib/parser.mli", 1, 1, "val run : unit -> unit\n"),
        make_fragment(p + "lib/other.ml", 1, 2, "include Stdlib\nlet x = Config.load ()\n"),
        make_fragment(p + "lib/config.ml", 1, 1, "type config = int\n"),
    };
    // main.ml also calls run, which parser.ml declares, but the file link of 0.65 outweighs the
    // identifier link of 0.55.
    const Table expected = {
        // File edges between anchors, both the implementation and the interface.
        {"bin/main.ml:1 -> lib/parser.ml:1", 0.65},
        {"lib/parser.ml:1 -> bin/main.ml:1", 0.26},
        {"bin/main.ml:1 -> lib/parser.mli:1", 0.65},
        {"lib/parser.mli:1 -> bin/main.ml:1", 0.26},
        // include Parser in parser.ml reaches only the interface file, and the
        // two files declare "run" for each other's token.
        {"lib/parser.ml:1 -> lib/parser.mli:1", 0.65},
        {"lib/parser.mli:1 -> lib/parser.ml:1", 0.26},
        // Config.load reaches "type config".
        {"lib/other.ml:1 -> lib/config.ml:1", 0.6},
        {"lib/config.ml:1 -> lib/other.ml:1", 0.24},
    };
    EXPECT_EQ(edge_table(OCamlEdgeBuilder{}.build(fs, kTestRoot), kTestRoot), expected);
  }
}

TEST(OCamlBuild, TooManyModuleFilesAndUsedNames) {
  std::vector<Fragment> fs = {
      make_fragment("a.ml", 1, 2, "open Utils\nlet x = parse s\n"),
      make_fragment("b.ml", 1, 1, "let parse s = s\n"),
      make_fragment("c.ml", 1, 1, "module Utils = struct end\n"),
  };
  // Nine files fit the module name Utils, with even numbers making .mli and odd ones .ml. Their
  // text is blank, so the path is the sole way to reach them.
  for (int i = 0; i < 9; ++i)
    fs.push_back(make_fragment("d" + std::to_string(i) + (i % 2 ? "/utils.ml" : "/utils.mli"), 1, 1, "\n"));
  // With so many matches no file edge is made at all, yet "open Utils" still reaches c.ml, which
  // declares the module in its text.
  const Table expected = {
      {"a.ml:1 -> b.ml:1", 0.55}, {"b.ml:1 -> a.ml:1", 0.22000000000000003},
      {"a.ml:1 -> c.ml:1", 0.65}, {"c.ml:1 -> a.ml:1", 0.26},
  };
  EXPECT_EQ(edge_table(OCamlEdgeBuilder{}.build(fs, "")), expected);
}

TEST(OCamlDiscovery, OpenedAndQualifyingModules) {
  testing::TempDir dir;
  dir.write("src/ast.mli", "open Lexer\nval k : Token.kind\n");
  const std::vector<std::string> candidates = {"src/lexer.ml", "src/token.mli", "src/other.ml"};
  // One candidate is found through "open Lexer" and the other through the qualifier in Token.kind,
  // which needs no open statement.
  EXPECT_EQ(OCamlEdgeBuilder{}.discover_related_files({"src/ast.mli"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"src/lexer.ml", "src/token.mli"}));
}

}  // namespace
}  // namespace vornask
