/*
 * Checks how Lua files are linked through functions, receivers and loaded files. Text helpers are
 * tested first, then whole edge maps, then discovery of files related to a changed one on disk.
 * The main build test flattens the map into a table keyed by "path:line -> path:line" and compares
 * it as a whole, so an extra edge fails just as a missing one does.
 */
#include "edges/semantic/lua.hpp"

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

TEST(LuaNames, FunctionsAndLoads) {
  // A dotted or colon-qualified function is known by its last segment: M.util.trim gives "trim". A
  // function assigned to a local counts too.
  EXPECT_EQ(lua::function_names("function Account:deposit(v)\nlocal function M.util.trim(s)\n"
                                "  local helper = function(x)\nfunction plain()\n"),
            (StringSet{"deposit", "trim", "helper", "plain"}));
  // A target must be a quoted string, so require(name) adds nothing. Module names keep their dots,
  // while a dofile path stays as written.
  EXPECT_EQ(lua::require_targets("local s = require \"net.socket\"\nrequire('net.http')\nrequire 'a.b'\n"
                                 "require(name)\ndofile(\"scripts/setup.lua\")\n"),
            (StringSet{"net.socket", "net.http", "a.b", "scripts/setup.lua"}));
}

TEST(LuaBuild, NothingWithoutLuaFiles) {
  EXPECT_TRUE(LuaEdgeBuilder{}.build(std::vector<Fragment>{make_fragment(".lua", 1, 1, "require 'x'\n")}, "").empty());
}

TEST(LuaBuild, MethodsIdentifiersAndLoads) {
  // The same fixtures run once per path form, with p put before each path; the expected keys stay
  // relative because edge_table is given the root. SCOPED_TRACE puts the form into a failure
  // message.
  for (const auto& [form, p] : kPathForms) {
    SCOPED_TRACE(form);
    const std::vector<Fragment> fs = {
        make_fragment(p + "account.lua", 1, 3, "function Account:deposit(v)\n  self.balance = v\nend\n"),
        make_fragment(p + "bank.lua", 1, 2, "acct:deposit(5)\n"),
        make_fragment(p + "acct.LUA", 1, 1, "function acct()\nend\n"),
        make_fragment(p + "main.lua", 1, 2, "local s = require(\"socket\")\ndofile(\"scripts/setup.lua\")\n"),
        make_fragment(p + "socket", 1, 1, "x\n"),
        make_fragment(p + "scripts/setup.lua", 1, 1, "y = 1\n"),
        make_fragment(p + "saver.lua", 1, 2, "function save()\n  save()\nend\n"),
        make_fragment(p + "saver2.lua", 1, 1, "function Save()\nend\n"),
    };
    // Two links between the same pair do not add up; the stronger one stays. Names match across
    // letter case, so Save in saver2.lua finds save in saver.lua, and the 0.22 in the other
    // direction is merely the reverse share.
    const Table expected = {
        // "deposit" only as an identifier; "acct" as the receiver (0.5) and as an
        // identifier (0.55).
        {"bank.lua:1 -> account.lua:1", 0.55},
        {"account.lua:1 -> bank.lua:1", 0.22000000000000003},
        {"bank.lua:1 -> acct.LUA:1", 0.55},
        {"acct.LUA:1 -> bank.lua:1", 0.22000000000000003},
        {"main.lua:1 -> socket:1", 0.65},
        {"socket:1 -> main.lua:1", 0.26},
        {"main.lua:1 -> scripts/setup.lua:1", 0.65},
        {"scripts/setup.lua:1 -> main.lua:1", 0.26},
        // Own names are compared with their case: "save" is shielded, "Save" not.
        {"saver2.lua:1 -> saver.lua:1", 0.55},
        {"saver.lua:1 -> saver2.lua:1", 0.22000000000000003},
    };
    EXPECT_EQ(edge_table(LuaEdgeBuilder{}.build(fs, kTestRoot), kTestRoot), expected);
  }
}

TEST(LuaDiscovery, LoadsAndUnreadableFiles) {
  testing::TempDir dir;
  dir.write("a.lua", "local x = require(\"util\")\ndofile('tools/gen.lua')\n");
  const std::vector<std::string> candidates = {"lib/util.lua", "tools/gen.lua", "other.lua"};
  LuaEdgeBuilder b;
  // require("util") finds lib/util.lua although the directory is not part of the module name.
  EXPECT_EQ(b.discover_related_files({"a.lua"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"lib/util.lua", "tools/gen.lua"}));
  // gone.lua was never written, so a file that cannot be read must end in an empty result and not
  // in an exception.
  EXPECT_TRUE(b.discover_related_files({"gone.lua"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
