/*
 * Pins how stylesheet imports become names, then weighted edges between fragments, then related
 * files on disk. The tests follow that path: text to import targets, targets to candidate Sass
 * file names, then the builder's edges and its discovery over a temporary directory. Weights are
 * compared as exact doubles. The backward weight is 0.4 of the forward one, so 0.55 gives
 * 0.22000000000000003, and a rounded 0.22 would fail.
 */
#include "edges/semantic/css.hpp"
#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>


namespace vornask {
namespace {

using testing::make_fragment;

TEST(CssText, ImportTargets) {
  // The url(u.css) form and a directive behind a comment give nothing, and a comma list gives its
  // first name alone: a.css, not b.css.
  EXPECT_EQ(css::import_targets("@import 'base.css';\n  @use \"sass:math\";\n/* x */ @import 'no.css';\n"
                                "@import url(u.css);\n@import 'a.css', 'b.css';\n@forward 'src/list';\n"),
            (StringSet{"base.css", "sass:math", "a.css", "src/list"}));
  EXPECT_EQ(css::sass_candidates("src/variables"),
            (std::vector<std::string>{"src/variables.scss", "src/_variables.scss"}));
  // A name that already starts with an underscore yields one file name, not a second with a
  // doubled underscore.
  EXPECT_EQ(css::sass_candidates("_mixins"), (std::vector<std::string>{"_mixins.scss"}));
  EXPECT_TRUE(css::sass_candidates("theme.css").empty());
  EXPECT_TRUE(css::is_stylesheet_path("THEME.SCSS"));
}

TEST(CssBuild, ImportsAndSassPartials) {
  const std::vector<Fragment> fs = {
      make_fragment("web/main.css", 1, 3, "@import 'base.css';\n@import 'components/button.css';\n"),
      make_fragment("web/base.css", 1, 2, "body {}\n"),
      make_fragment("web/components/button.css", 1, 2, ".b {}\n"),
      make_fragment("web/app.scss", 1, 4, "@use 'styles/variables';\n@import 'mixins';\n@use 'sass:math';\n"),
      make_fragment("web/styles/_variables.scss", 1, 2, "$x: 1;\n"),
      make_fragment("web/mixins.scss", 1, 2, "@mixin m {}\n"),
      make_fragment("web/plain.css", 1, 2, "@import 'variables';\n"),
  };
  EdgeMap m = CssEdgeBuilder{}.build(fs, "");
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.55);
  EXPECT_EQ(m.weight(fs[1].id, fs[0].id), 0.22000000000000003);
  EXPECT_EQ(m.weight(fs[0].id, fs[2].id), 0.55);
  EXPECT_EQ(m.weight(fs[3].id, fs[4].id), 0.55);  // the partial
  EXPECT_EQ(m.weight(fs[3].id, fs[5].id), 0.55);  // the .scss file
  // Plain CSS resolves no Sass partials.
  EXPECT_EQ(m.weight(fs[6].id, fs[4].id), 0.0);
  // Four links, each stored in both directions, make 8; sass:math adds none.
  EXPECT_EQ(m.size(), 8u);
}

TEST(CssDiscovery, TargetsAndPartials) {
  testing::TempDir dir;
  dir.write("web/app.scss", "@forward 'src/list';\n@use 'variables';\n");
  const std::vector<std::string> candidates = {"src/list.scss", "web/_variables.scss", "web/other.scss"};
  CssEdgeBuilder b;
  // src/list is found from the root, variables as a partial beside app.scss.
  EXPECT_EQ(b.discover_related_files({"web/app.scss"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"src/list.scss", "web/_variables.scss"}));
  EXPECT_TRUE(b.discover_related_files({"web/app.js"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
