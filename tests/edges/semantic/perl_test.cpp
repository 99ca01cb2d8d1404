/*
 * Checks how Perl files are linked by loaded modules, inheritance, method calls and shared
 * identifiers. Module names are first turned into file paths, then used to build edges between
 * fragments and to pick related files from a candidate list. The build tests run over several path
 * forms and compare whole tables, so they also prove which links must not appear. When several
 * kinds of link join the same pair, the strongest weight is the one kept.
 */
#include "edges/semantic/perl.hpp"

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

TEST(PerlNames, UsedModulesAndPragmas) {
  // strict, warnings and Data::Dumper are left out, while Carp and parent stay. A version after
  // "use" is read up to its dot, so v5.36 gives "v5". A quoted require keeps its path unchanged.
  EXPECT_EQ(perl::used_modules("use strict;\nuse warnings;\nuse Data::Dumper qw(Dumper);\nuse v5.36;\nuse 5.010;\n"
                               "require Carp;\nrequire \"lib/My/Util.pm\";\nuse parent -norequire, 'My::Shape';\n"
                               "  use My::Util;\n"),
            (StringSet{"v5", "5", "Carp", "lib/My/Util.pm", "parent", "My::Util"}));
  // Each "::" becomes a slash and ".pm" is added; a name that is already a path to a .pm file
  // passes through as it is.
  EXPECT_EQ(perl::module_file("My::Util"), "My/Util.pm");
  EXPECT_EQ(perl::module_file("Util"), "Util.pm");
  EXPECT_EQ(perl::module_file("lib/My/Util.pm"), "lib/My/Util.pm");
  EXPECT_TRUE(perl::is_perl_path("lib/App.PM"));
  // A name that consists of the extension alone is not a Perl file, whereas the extension's letter
  // case does not matter.
  EXPECT_FALSE(perl::is_perl_path("lib/.pm"));
}

TEST(PerlBuild, NothingWithoutPerlFiles) {
  EXPECT_TRUE(PerlEdgeBuilder{}.build(std::vector<Fragment>{make_fragment("a.py", 1, 1, "use My::Util;\n")}, "").empty());
}

TEST(PerlBuild, InheritanceMethodsAndIdentifiers) {
  for (const auto& [form, p] : kPathForms) {
    SCOPED_TRACE(form);
    // own.pl declares the render it calls, so it should gain no edge to Shape.pm. Foo::Bar in
    // view.pl matches no fixture and tests that an unknown class is ignored.
    const std::vector<Fragment> fs = {
        make_fragment(p + "lib/My/Shape.pm", 1, 3, "package My::Shape;\nsub render { 1 }\n"),
        make_fragment(p + "lib/Circle.pm", 1, 2, "package Circle;\nuse parent -norequire, 'My::Shape';\n"),
        make_fragment(p + "lib/Square.pm", 1, 2, "package Square;\nour @ISA = ('My::Shape');\n"),
        make_fragment(p + "lib/Tri.pm", 1, 2, "package Tri;\nour @ISA = qw(My::Shape);\n"),
        make_fragment(p + "bin/view.pl", 1, 2, "$view->render($x);\nFoo::Bar->new;\n"),
        make_fragment(p + "bin/own.pl", 1, 2, "sub render { 2 }\n$view->render($x);\n"),
        make_fragment(p + "bin/short.pl", 1, 2, "sub g { 1 }\n"),
        make_fragment(p + "bin/call.pl", 1, 2, "g($x);\n$obj->g;\n"),
    };
    // Inheritance gives 0.65 whether it is written with "use parent" or as a quoted @ISA entry.
    // Reverse edges carry 0.4 of the weight, for example 0.5 * 0.4 = 0.2.
    const Table expected = {
        {"lib/Circle.pm:1 -> lib/My/Shape.pm:1", 0.65},
        {"lib/My/Shape.pm:1 -> lib/Circle.pm:1", 0.26},
        {"lib/Square.pm:1 -> lib/My/Shape.pm:1", 0.65},
        {"lib/My/Shape.pm:1 -> lib/Square.pm:1", 0.26},
        // qw() quotes nothing: only the identifier "shape" links.
        {"lib/Tri.pm:1 -> lib/My/Shape.pm:1", 0.55},
        {"lib/My/Shape.pm:1 -> lib/Tri.pm:1", 0.22000000000000003},
        // render: method call (0.5) and identifier (0.55) both reach the sub.
        {"bin/view.pl:1 -> lib/My/Shape.pm:1", 0.55},
        {"lib/My/Shape.pm:1 -> bin/view.pl:1", 0.22000000000000003},
        {"bin/view.pl:1 -> bin/own.pl:1", 0.55},
        {"bin/own.pl:1 -> bin/view.pl:1", 0.22000000000000003},
        // A one-letter name is no identifier token: the sub is only reached as a method.
        {"bin/call.pl:1 -> bin/short.pl:1", 0.5},
        {"bin/short.pl:1 -> bin/call.pl:1", 0.2},
    };
    EXPECT_EQ(edge_table(PerlEdgeBuilder{}.build(fs, kTestRoot), kTestRoot), expected);
  }
}

TEST(PerlBuild, NamespacedModuleReachesItsFile) {
  for (const auto& [form, p] : kPathForms) {
    SCOPED_TRACE(form);
    // The modules live under lib/, which "use My::Util" does not mention, so the module path has
    // to match the end of the file path.
    const std::vector<Fragment> fs = {
        make_fragment(p + "app.pl", 1, 3, "use My::Util;\nuse Helper;\nrequire \"lib/Other.pm\";\n"),
        make_fragment(p + "lib/My/Util.pm", 1, 1, "1;\n"),
        make_fragment(p + "lib/Helper.pm", 1, 1, "1;\n"),
        make_fragment(p + "lib/Other.pm", 1, 1, "1;\n"),
        // A directory named like the last segment is the fallback only.
        make_fragment(p + "util/x.pm", 1, 1, "1;\n"),
    };
    // util/x.pm must stay out of this table: My::Util already has its file, and the directory is
    // not consulted.
    const Table expected = {
        {"app.pl:1 -> lib/My/Util.pm:1", 0.65}, {"lib/My/Util.pm:1 -> app.pl:1", 0.26},
        {"app.pl:1 -> lib/Helper.pm:1", 0.65},  {"lib/Helper.pm:1 -> app.pl:1", 0.26},
        {"app.pl:1 -> lib/Other.pm:1", 0.65},   {"lib/Other.pm:1 -> app.pl:1", 0.26},
    };
    EXPECT_EQ(edge_table(PerlEdgeBuilder{}.build(fs, kTestRoot), kTestRoot), expected);
    // Without a file at the module's path, the last segment names the directory.
    const std::vector<Fragment> no_file = {fs[0], fs[4]};
    // With the module files removed, the same "use My::Util" now lands in the util directory at
    // the full 0.65, matched without regard to letter case.
    EXPECT_EQ(edge_table(PerlEdgeBuilder{}.build(no_file, kTestRoot), kTestRoot),
              (Table{{"app.pl:1 -> util/x.pm:1", 0.65}, {"util/x.pm:1 -> app.pl:1", 0.26}}));
  }
}

TEST(PerlDiscovery, ModulesByTheirPaths) {
  testing::TempDir dir;
  dir.write("lib/A.pm", "use My::Util;\nuse strict;\n");
  dir.write("lib/B.pm", "use My::Util;\nrequire Carp;\n");
  const std::vector<std::string> candidates = {"lib/My/Util.pm", "lib/Other/Util.pm", "lib/Carp.pm", "lib/strict.pm"};
  // Discovery is broader than an exact module path: My::Util also brings in lib/Other/Util.pm,
  // which shares the last segment. It is used by both changed files but not listed twice, and
  // strict.pm stays out because strict is not treated as a module to look for.
  EXPECT_EQ(PerlEdgeBuilder{}.discover_related_files({"lib/A.pm", "lib/B.pm"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"lib/My/Util.pm", "lib/Other/Util.pm", "lib/Carp.pm"}));
}

}  // namespace
}  // namespace vornask
