/*
 * Pins how Erlang files are linked through behaviours, imports, includes, remote calls and local
 * function names. The name tests fix what is read from the text, the build test gives each
 * construct its weight, and discovery matches the same names to candidate paths. When several
 * constructs join the same pair, the strongest decides, and the way back gets 0.4 of it.
 */
#include "edges/semantic/erlang.hpp"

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

TEST(ErlangNames, HeadsAndReferences) {
  // A head starts in the first column with a lower-case letter, so the indented inner and the
  // capitalised Area are left out.
  EXPECT_EQ(erlang::function_heads("area(Shape) ->\n  inner(X) ->\nhandleCall(R) ->\nArea(x)\n"),
            (StringSet{"area", "handleCall"}));
  // The file's own module name is not a reference. Calls through ?MODULE or a variable such as Mod
  // name no fixed module, and a colon with spaces around it is not read as a call.
  EXPECT_EQ(erlang::referenced_names("-module(me).\n-include( \"shape.hrl\").\n-include_lib(\"kernel/include/file.hrl\").\n"
                                     "-behavior(gen_server).\n-import(lists, [map/2]).\nshape_srv:start_link(),\n"
                                     "?MODULE:start(), Mod:start(), x : y()\n"),
            (StringSet{"shape.hrl", "kernel/include/file.hrl", "gen_server", "lists", "shape_srv"}));
}

TEST(ErlangBuild, NothingWithoutErlangFiles) {
  EXPECT_TRUE(ErlangEdgeBuilder{}.build(std::vector<Fragment>{make_fragment("a.ex", 1, 1, "-include(\"x.hrl\").\n")}, "")
                  .empty());
}

TEST(ErlangBuild, BehavioursImportsCallsAndIncludes) {
  for (const auto& [form, p] : kPathForms) {
    SCOPED_TRACE(form);
    // spaced.erl is a negative case: with spaces inside the parentheses its module name is not
    // read, so spaced:go() in d.erl gives no edge. own.erl defines area itself, so its call does
    // not reach shape_srv.ERL, whose upper-case extension is still accepted.
    const std::vector<Fragment> fs = {
        make_fragment(p + "src/shape_srv.ERL", 1, 3, "-module(shape_srv).\narea(Shape) ->\n  1.\n"),
        make_fragment(p + "src/spaced.erl", 1, 1, "-module( spaced ).\n"),
        make_fragment(p + "src/b.erl", 1, 1, "-behaviour(shape_srv).\n"),
        make_fragment(p + "src/c.erl", 1, 1, "-behavior(shape_srv).\n-import(shape_srv, [area/1]).\n"),
        make_fragment(p + "src/d.erl", 1, 2, "start() -> shape_srv:start_link(), spaced:go().\n"),
        make_fragment(p + "src/e.erl", 1, 2, "f(S) -> area(S).\n"),
        make_fragment(p + "src/own.erl", 1, 2, "area(S) -> area(S).\n"),
        make_fragment(p + "src/g.erl", 1, 2, "-include(\"shape.hrl\").\n-include_lib(\"kernel/include/file.hrl\").\n"),
        make_fragment(p + "include/shape.hrl", 1, 1, "-record(shape, {}).\n"),
        make_fragment(p + "lib/kernel/include/file.hrl", 1, 1, "-record(file_info, {}).\n"),
    };
    // shape.hrl is found by file name in another directory, and kernel/include/file.hrl as the end
    // of the longer path under lib.
    const Table expected = {
        {"src/b.erl:1 -> src/shape_srv.ERL:1", 0.6},
        {"src/shape_srv.ERL:1 -> src/b.erl:1", 0.24},
        // An import outweighs the behaviour.
        {"src/c.erl:1 -> src/shape_srv.ERL:1", 0.65},
        {"src/shape_srv.ERL:1 -> src/c.erl:1", 0.26},
        // The import's "area" is also a token that meets the area/1 heads.
        {"src/c.erl:1 -> src/own.erl:1", 0.55},
        {"src/own.erl:1 -> src/c.erl:1", 0.22000000000000003},
        {"src/d.erl:1 -> src/shape_srv.ERL:1", 0.55},
        {"src/shape_srv.ERL:1 -> src/d.erl:1", 0.22000000000000003},
        {"src/e.erl:1 -> src/shape_srv.ERL:1", 0.55},
        {"src/shape_srv.ERL:1 -> src/e.erl:1", 0.22000000000000003},
        {"src/e.erl:1 -> src/own.erl:1", 0.55},
        {"src/own.erl:1 -> src/e.erl:1", 0.22000000000000003},
        {"src/g.erl:1 -> include/shape.hrl:1", 0.65},
        {"include/shape.hrl:1 -> src/g.erl:1", 0.26},
        {"src/g.erl:1 -> lib/kernel/include/file.hrl:1", 0.65},
        {"lib/kernel/include/file.hrl:1 -> src/g.erl:1", 0.26},
    };
    EXPECT_EQ(edge_table(ErlangEdgeBuilder{}.build(fs, kTestRoot), kTestRoot), expected);
  }
}

TEST(ErlangDiscovery, IncludesAndModulesNotTheOwnModule) {
  testing::TempDir dir;
  dir.write("src/a.erl", "-module(a_mod).\n-include(\"shape.hrl\").\nx() -> shape_srv:start_link().\n");
  const std::vector<std::string> candidates = {"include/shape.hrl", "src/shape_srv.erl", "src/a_mod.erl"};
  // src/a_mod.erl is offered to show that a file's own -module line does not count as a reference;
  // the include and the remote call each find their file.
  EXPECT_EQ(ErlangEdgeBuilder{}.discover_related_files({"src/a.erl"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"include/shape.hrl", "src/shape_srv.erl"}));
}

}  // namespace
}  // namespace vornask
