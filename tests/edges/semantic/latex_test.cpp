/*
 * Checks how LaTeX sources are tied to the files they name. The first test feeds raw text to the
 * reference reader, the build tests turn in-memory fragments into a weighted edge map, and the
 * discovery test reads a changed file from a temporary directory and picks matches from a
 * candidate list. Build assertions address fragments by their position in fs, so reordering a
 * fixture changes what they mean.
 */
#include "edges/semantic/latex.hpp"
#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

#include <gtest/gtest.h>


namespace vornask {
namespace {

using testing::make_fragment;
using Kind = latex::ReferenceKind;

TEST(LatexText, References) {
  // The vector comparison fixes order as well as content. \includegraphics, \includeonly and
  // \bibliographystyle yield nothing, \subimport keeps its second argument, and comma lists are
  // split and trimmed. An option block that runs over a line break hides its package, so "multi"
  // is absent.
  EXPECT_EQ(latex::references("\\input{a.tex} \\include{b} \\includegraphics{f.png} \\includeonly{c}\n"
                              "\\subimport{parts/}{intro.tex} \\usepackage[utf8]{inputenc}\n"
                              "\\usepackage{amsmath, styles/mystyle.sty}\n\\usepackage[a,\nb]{multi}\n"
                              "\\bibliography{refs,extra} \\bibliographystyle{plain}\n"),
            (std::vector<latex::Reference>{{Kind::Input, "a.tex"},
                                           {Kind::Input, "b"},
                                           {Kind::Subfile, "intro.tex"},
                                           {Kind::Package, "inputenc"},
                                           {Kind::Package, "amsmath"},
                                           {Kind::Package, "styles/mystyle.sty"},
                                           {Kind::Bibliography, "refs"},
                                           {Kind::Bibliography, "extra"}}));
  EXPECT_TRUE(latex::is_tex_path("MAIN.TEX"));
  EXPECT_FALSE(latex::is_tex_path("main.txt"));
}

TEST(LatexBuild, InputsPackagesAndBibliographies) {
  const std::vector<Fragment> fs = {
      make_fragment("doc/main.tex", 1, 9,
                    "\\input{chapters/intro.tex}\n\\input{chapters/method}\n\\usepackage{mystyle}\n"
                    "\\addbibresource{refs.bib}\n\\bibliography{extra}\n% \\input{old.tex}\n\\input{chapters}\n"),
      make_fragment("doc/chapters/intro.tex", 1, 2, "Intro.\n"),
      make_fragment("doc/chapters/method.tex", 1, 2, "Method.\n"),
      make_fragment("doc/mystyle.sty", 1, 2, "\\ProvidesPackage{mystyle}\n"),
      make_fragment("doc/refs.bib", 1, 2, "@book{x}\n"),
      make_fragment("doc/extra.bib", 1, 2, "@book{y}\n"),
      make_fragment("doc/old.tex", 1, 2, "Old.\n"),
  };
  EdgeMap m = LatexEdgeBuilder{}.build(fs, "doc");
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.65);
  // The way back weighs 0.4 of the way there: 0.65 * 0.4 = 0.26.
  EXPECT_EQ(m.weight(fs[1].id, fs[0].id), 0.26);
  // Without an extension the command's own extension is tried.
  EXPECT_EQ(m.weight(fs[0].id, fs[2].id), 0.65);
  EXPECT_EQ(m.weight(fs[0].id, fs[3].id), 0.55);
  EXPECT_EQ(m.weight(fs[0].id, fs[4].id), 0.55);
  // EXPECT_EQ compares doubles exactly, so the literal must carry the rounding of 0.55 * 0.4; a
  // plain 0.22 would fail.
  EXPECT_EQ(m.weight(fs[4].id, fs[0].id), 0.22000000000000003);
  EXPECT_EQ(m.weight(fs[0].id, fs[5].id), 0.55);
  EXPECT_EQ(m.weight(fs[0].id, fs[6].id), 0.65);  // comments are read like text
}

TEST(LatexBuild, ALiteralThatNamesAFileWinsOverTheImpliedExtension) {
  const std::vector<Fragment> fs = {
      make_fragment("main.tex", 1, 2, "\\input{intro}\n"),
      make_fragment("intro", 1, 2, "x\n"),
      make_fragment("intro.tex", 1, 2, "y\n"),
  };
  EdgeMap m = LatexEdgeBuilder{}.build(fs, "");
  // Both "intro" and "intro.tex" could satisfy \input{intro}. The exact name takes the edge, and
  // the pair without an edge reads as weight 0.0.
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), 0.65);
  EXPECT_EQ(m.weight(fs[0].id, fs[2].id), 0.0);
}

TEST(LatexDiscovery, NamesWithoutExtensionsFindTheirFiles) {
  testing::TempDir dir;
  dir.write("main.tex", "\\input{chapters/intro}\n\\bibliography{refs}\n");
  const std::vector<std::string> candidates = {"chapters/intro.tex", "refs.bib", "other.tex"};
  LatexEdgeBuilder b;
  EXPECT_EQ(b.discover_related_files({"main.tex"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"chapters/intro.tex", "refs.bib"}));
  EXPECT_TRUE(b.discover_related_files({"main.py"}, candidates, dir.path(), nullptr).empty());
}

}  // namespace
}  // namespace vornask
