/*
 * Checks how Julia sources become weighted edges between fragments, and how a changed file leads
 * to related ones. The name readers are tried on raw text first. The build test then compares the
 * whole edge table, so a surplus edge fails as much as a missing one; each forward edge there has
 * a reverse edge at 0.4 of its weight. Discovery is tested last, with one file on disk.
 */
#include "edges/semantic/julia.hpp"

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

TEST(JuliaNames, DeclarationsAndModules) {
  // A qualified name is cut at its dot, so Base.show yields "Base". The short form area(r) = ...
  // counts at the line start, while the indented inner(x) is left out.
  EXPECT_EQ(julia::declarations("function Base.show(io, x)\nmacro mymac(e)\narea(r) = pi * r^2\n  inner(x) = 1\n"
                                "mutable struct Circle\nabstract type Shape end\n"),
            (StringSet{"Base", "mymac", "area", "Circle", "Shape"}));
  // The list is split at commas and a piece is cut at its colon: "Base: show" gives "Base", while
  // print, after the comma, is taken as a name of its own.
  EXPECT_EQ(julia::module_refs("using LinearAlgebra, Statistics;\nimport Base: show, print;\ninclude(\"utils.jl\")\n"),
            (StringSet{"LinearAlgebra", "Statistics", "Base", "print", "utils.jl"}));
  // The module list runs on over line ends up to the first other character.
  EXPECT_EQ(julia::module_refs("using A\nusing B\n\nfunction f(x)\n"), (StringSet{"A\nusing B\n\nfunction f"}));
}

TEST(JuliaBuild, NothingWithoutJuliaFiles) {
  EXPECT_TRUE(JuliaEdgeBuilder{}.build(std::vector<Fragment>{make_fragment("a.j", 1, 1, "using Foo;\n")}, "").empty());
}

TEST(JuliaBuild, IncludesUsingsTypesAndFunctions) {
  for (const auto& [form, p] : kPathForms) {
    SCOPED_TRACE(form);
    const std::vector<Fragment> fs = {
        make_fragment(p + "src/main.JL", 1, 2, "include(\"geometry/shapes.jl\")\nusing Plots;\n"),
        make_fragment(p + "src/geometry/shapes.jl", 1, 1, "struct Circle\n  r\nend\n"),
        make_fragment(p + "Plots/src/Plots.jl", 1, 1, "x = 1\n"),
        make_fragment(p + "Plots/src/recipes.jl", 1, 1, "y = 1\n"),
        make_fragment(p + "src/area.jl", 1, 1, "shape_area(c::Circle) = pi * c.r^2\n"),
        make_fragment(p + "src/use.jl", 1, 1, "shape_area(x)\n"),
        make_fragment(p + "src/draw.jl", 1, 2, "function Draw()\nend\nDraw()\n"),
        make_fragment(p + "src/draw2.jl", 1, 1, "function draw()\nend\n"),
    };
    // Equality is exact, so the literals carry the rounding of doubles: 0.55 * 0.4 is
    // 0.22000000000000003.
    const Table expected = {
        {"src/main.JL:1 -> src/geometry/shapes.jl:1", 0.6},
        {"src/geometry/shapes.jl:1 -> src/main.JL:1", 0.24},
        {"src/main.JL:1 -> Plots/src/Plots.jl:1", 0.65},
        {"Plots/src/Plots.jl:1 -> src/main.JL:1", 0.26},
        {"src/main.JL:1 -> Plots/src/recipes.jl:1", 0.65},
        {"Plots/src/recipes.jl:1 -> src/main.JL:1", 0.26},
        {"src/area.jl:1 -> src/geometry/shapes.jl:1", 0.6},
        {"src/geometry/shapes.jl:1 -> src/area.jl:1", 0.24},
        {"src/use.jl:1 -> src/area.jl:1", 0.55},
        {"src/area.jl:1 -> src/use.jl:1", 0.22000000000000003},
        // "Draw" is an own name, but the token "draw" is not.
        {"src/draw.jl:1 -> src/draw2.jl:1", 0.55},
        {"src/draw2.jl:1 -> src/draw.jl:1", 0.22000000000000003},
    };
    EXPECT_EQ(edge_table(JuliaEdgeBuilder{}.build(fs, kTestRoot), kTestRoot), expected);
  }
}

TEST(JuliaDiscovery, IncludesAndModules) {
  testing::TempDir dir;
  dir.write("test/run.jl", "include(\"io/reader.jl\")\nusing Foo;\n");
  // None of these exist on disk; the paths alone decide. old/reader.jl matches by file name,
  // Foo/src/core.jl by directory, and src/food.jl fails because Foo must match a whole name.
  const std::vector<std::string> candidates = {"src/io/reader.jl", "old/reader.jl", "src/Foo.jl", "Foo/src/core.jl",
                                               "src/food.jl"};
  EXPECT_EQ(JuliaEdgeBuilder{}.discover_related_files({"test/run.jl"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"src/io/reader.jl", "old/reader.jl", "src/Foo.jl", "Foo/src/core.jl"}));
}

}  // namespace
}  // namespace vornask
