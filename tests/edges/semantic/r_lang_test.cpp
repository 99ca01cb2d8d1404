/*
 * Checks how R scripts are linked through source() calls and through calls to functions defined in
 * other fragments. The parsing helpers are tested first, then a full edge table is compared for
 * every path form, so an unexpected extra edge fails as surely as a missing one. Discovery is
 * narrower than the build, since it follows sourced paths and not called names.
 */
#include "edges/semantic/r_lang.hpp"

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

TEST(RLangNames, DefinitionsAndSources) {
  // Only the arrow form with a name free of dots is taken here: my.fn and the "=" assignment are
  // both absent. The S4 calls give their first quoted argument, so "Circle" is not a definition.
  EXPECT_EQ(r_lang::definitions("clean_data <- function(df) {\nmy.fn <- function(x)\nmy_fn = function(x)\n"
                                "setClass(\"Survey\", representation())\nsetGeneric(\"area\")\n"
                                "setMethod('area', \"Circle\", function(s) 1)\n"),
            (StringSet{"clean_data", "Survey", "area"}));
  // Repeated targets collapse in the set, and a path put together with file.path is not resolved
  // because the argument is no plain string.
  EXPECT_EQ(r_lang::source_targets("source(\"R/utils.R\")\nsource('R/utils.R', local = TRUE)\n"
                                   "source(file.path(\"R\", \"utils.R\"))\nsys.source(\"x.R\")\n"),
            (StringSet{"R/utils.R", "x.R"}));
}

TEST(RLangBuild, NothingWithoutRFiles) {
  EXPECT_TRUE(RLangEdgeBuilder{}
                  .build(std::vector<Fragment>{make_fragment("notes.md", 1, 1, "f(x)\n"),
                                               make_fragment("script.rb", 1, 1, "f(x)\n")},
                         "")
                  .empty());
}

TEST(RLangBuild, CallsAndTheS4Weight) {
  for (const auto& [form, p] : kPathForms) {
    SCOPED_TRACE(form);
    const std::vector<Fragment> fs = {
        make_fragment(p + "R/clean.R", 1, 3, "clean_data <- function(df) {\n  clean_data(df[-1])\n}\n"),
        make_fragment(p + "R/use.r", 1, 2, "x <- clean_data(raw)\nprint(x); c(1, 2); data.frame(a = 1)\n"),
        make_fragment(p + "R/s4.Rmd", 1, 2, "setClass(\"Survey\", representation())\ny <- clean_data(raw)\n"),
        make_fragment(p + "R/area.R", 1, 2, "setGeneric(\"area\")\nsetMethod(\"area\", \"Circle\", function(s) 1)\n"),
        make_fragment(p + "R/main.R", 1, 2, "source(\"R/clean.R\")\narea(c1)\n"),
        make_fragment(p + "R/again.R", 1, 1, "clean_data <- function(x) clean_data(x)\n"),
    };
    // Both definers of clean_data get the full 0.5 from use.r; the weight is not shared out. The
    // fragment with setClass raises its own calls to 0.55, whereas calling area, defined by
    // setGeneric, stays at 0.5. clean.R and again.R both define and call clean_data, yet have no
    // edge between them, because a fragment's own names are skipped.
    const Table expected = {
        {"R/use.r:1 -> R/clean.R:1", 0.5},    {"R/clean.R:1 -> R/use.r:1", 0.2},
        {"R/use.r:1 -> R/again.R:1", 0.5},    {"R/again.R:1 -> R/use.r:1", 0.2},
        {"R/s4.Rmd:1 -> R/clean.R:1", 0.55},  {"R/clean.R:1 -> R/s4.Rmd:1", 0.22000000000000003},
        {"R/s4.Rmd:1 -> R/again.R:1", 0.55},  {"R/again.R:1 -> R/s4.Rmd:1", 0.22000000000000003},
        {"R/main.R:1 -> R/clean.R:1", 0.6},   {"R/clean.R:1 -> R/main.R:1", 0.24},
        {"R/main.R:1 -> R/area.R:1", 0.5},    {"R/area.R:1 -> R/main.R:1", 0.2},
    };
    EXPECT_EQ(edge_table(RLangEdgeBuilder{}.build(fs, kTestRoot), kTestRoot), expected);
  }
}

TEST(RLangDiscovery, SourcedScripts) {
  testing::TempDir dir;
  dir.write("analysis.R", "source(\"R/utils.R\")\nhelper(1)\n");
  const std::vector<std::string> candidates = {"R/utils.R", "R/helper.R", "lib/utils.R"};
  // lib/utils.R is found by its file name alone, while R/helper.R stays out although helper is
  // called.
  EXPECT_EQ(RLangEdgeBuilder{}.discover_related_files({"analysis.R"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"R/utils.R", "lib/utils.R"}));
}

}  // namespace
}  // namespace vornask
