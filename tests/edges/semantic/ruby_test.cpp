/*
 * Checks how Ruby files are linked by requires (0.65), mixins (0.6) and constants (0.55), with
 * reverse edges at 0.4 of those weights. Where two kinds join the same pair, the table expects the
 * larger weight and not a sum. Parsing helpers are tested first, then whole edge tables, then
 * discovery, whose result order is part of what is checked.
 */
#include "edges/semantic/ruby.hpp"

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

TEST(RubyNames, DefinitionsAndRequires) {
  // A qualified name keeps its last segment, so Shapes::Circle gives Circle. "def self.build"
  // gives "self" and not "build", because the name ends at the dot.
  EXPECT_EQ(ruby::definitions("class Shapes::Circle\n  def self.build\n  def area\nclass << self\nmodule Util::Drawable\n"),
            (StringSet{"Circle", "self", "area", "Drawable"}));
  // A require counts only at the start of a line and without parentheses, which leaves out "x" and
  // "y".
  EXPECT_EQ(ruby::require_targets("require 'json'\nrequire_relative \"shape\"\nrequire(\"x\")\nx = 1; require 'y'\n"),
            (StringSet{"json", "shape"}));
  // The decision rests on the extension, compared without case, so a Gemfile, having none, is not
  // treated as Ruby.
  EXPECT_TRUE(ruby::is_ruby_path("lib/Tasks.RAKE"));
  EXPECT_FALSE(ruby::is_ruby_path("Gemfile"));
}

TEST(RubyBuild, NothingWithoutRubyFiles) {
  EXPECT_TRUE(RubyEdgeBuilder{}.build(std::vector<Fragment>{make_fragment("Rakefile", 1, 1, "require 'x'\nShape.new\n")}, "").empty());
}

TEST(RubyBuild, RequiresMixinsAndConstants) {
  for (const auto& [form, p] : kPathForms) {
    SCOPED_TRACE(form);
    // shape.rb is split in two so that the require has a choice of target: the edge goes to the
    // fragment with 10 tokens, not the one with 2. app.rb also requires itself, which must add no
    // edge. other.rb defines and uses Shape, so it must not be linked to the other Shape in
    // shape.rb.
    const std::vector<Fragment> fs = {
        make_fragment(p + "lib/shape.rb", 1, 3, "class Shape\nend\n", FragmentKind::Class, 10),
        make_fragment(p + "lib/shape.rb", 5, 6, "def tiny\nend\n", FragmentKind::Function, 2),
        make_fragment(p + "lib/app.rb", 1, 4, "require_relative \"shape\"\nrequire_relative \"app\"\nShape.new(1)\n"),
        make_fragment(p + "lib/json.rb", 1, 1, "module Json\nend\n"),
        make_fragment(p + "lib/mix.rb", 1, 3,
                      "include Shapes::Drawable\nGeometry::Shape.new\nMatrix3.identity\ninclude Matrix3\nParser\n"),
        make_fragment(p + "lib/draw.rb", 1, 2, "module Util::Drawable\nmodule Matrix3\ndef parser\n"),
        make_fragment(p + "lib/other.rb", 1, 2, "class Shape\n  Shape.new\nend\n"),
    };
    const Table expected = {
        // require_relative (0.65) wins over the constant (0.55).
        {"lib/app.rb:1 -> lib/shape.rb:1", 0.65},
        {"lib/shape.rb:1 -> lib/app.rb:1", 0.26},
        {"lib/app.rb:1 -> lib/other.rb:1", 0.55},
        {"lib/other.rb:1 -> lib/app.rb:1", 0.22000000000000003},
        // Mixins and constants meet definitions on their last segment.
        {"lib/mix.rb:1 -> lib/draw.rb:1", 0.6},
        {"lib/draw.rb:1 -> lib/mix.rb:1", 0.24},
        {"lib/mix.rb:1 -> lib/shape.rb:1", 0.55},
        {"lib/shape.rb:1 -> lib/mix.rb:1", 0.22000000000000003},
        {"lib/mix.rb:1 -> lib/other.rb:1", 0.55},
        {"lib/other.rb:1 -> lib/mix.rb:1", 0.22000000000000003},
    };
    EXPECT_EQ(edge_table(RubyEdgeBuilder{}.build(fs, kTestRoot), kTestRoot), expected);
  }
}

TEST(RubyBuild, UnresolvedRequireGoesByFileName) {
  // The target's text defines nothing, so the require is the only possible source of an edge
  // between these two fragments.
  const std::vector<Fragment> fs = {
      make_fragment("lib/app.rb", 1, 1, "require \"json\"\n"),
      make_fragment("vendor/json/json.rb", 1, 1, "x\n"),
  };
  // "lib/json.rb", "lib/json", "json.rb" and "json" are no files; by name,
  // "json" reaches the files below a directory of that name.
  EXPECT_EQ(edge_table(RubyEdgeBuilder{}.build(fs, "")),
            (Table{{"lib/app.rb:1 -> vendor/json/json.rb:1", 0.65}, {"vendor/json/json.rb:1 -> lib/app.rb:1", 0.26}}));
}

TEST(RubyDiscovery, DirectFindsInTextOrderThenTheResolver) {
  testing::TempDir dir;
  dir.write("lib/app.rb", "require_relative \"zeta\"\nrequire_relative \"util\"\nrequire \"alpha\"\nrequire 'gone'\n");
  dir.write("lib/gone.rb", "x\n");
  // util.rb is listed before zeta.rb here but required after it, so returning candidates in list
  // order would fail the test.
  const std::vector<std::string> candidates = {"alpha.rb", "lib/util.rb", "lib/zeta.rb", "other/util.rb",
                                               "lib/gone.rb"};
  const std::vector<std::string> found =
      RubyEdgeBuilder{}.discover_related_files({"lib/app.rb", "lib/gone.rb"}, candidates, dir.path(), nullptr);
  // The three direct hits follow the order of the require lines. other/util.rb comes last because
  // it matches "util" by file name only. lib/gone.rb is required and is a candidate, but it is
  // also one of the changed files, and those are not returned.
  EXPECT_EQ(found, (std::vector<std::string>{"lib/zeta.rb", "lib/util.rb", "alpha.rb", "other/util.rb"}));
  // The same every run: nothing depends on a hash table's order.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(RubyEdgeBuilder{}.discover_related_files({"lib/app.rb", "lib/gone.rb"}, candidates, dir.path(), nullptr),
              found);
}

}  // namespace
}  // namespace vornask
