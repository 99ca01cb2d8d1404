/*
 * Checks the Haskell edge builder, from its text helpers up to whole edge maps and file discovery.
 * Two build tests compare the complete edge table, so an extra edge fails just as a missing one
 * does. Where several rules reach the same pair the largest weight stands, and the reverse edge
 * gets 0.4 of it.
 */
#include "edges/semantic/haskell.hpp"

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

TEST(HaskellNames, DeclarationsModulesAndImports) {
  // Only an unindented signature of a single name counts: f comes from its own line, not from the
  // pair with g. The one-letter type T and the type family are left out.
  EXPECT_EQ(haskell::declarations("class (Eq a) => Container f where\ndata T = T\ntype family F a\n"
                                  "render :: Shape -> String\n  indented :: Int\nf, g :: Int\nf :: Int -> Int\n"
                                  "newtype Wrapper = Wrapper Int\n"),
            (StringSet{"Container", "render", "f", "Wrapper"}));
  // A line that starts with > is not read as an import, so Bird is absent.
  EXPECT_EQ(haskell::imported_modules("import qualified Data.Shape as S\nimport Utils\n> import Bird\n"),
            (StringSet{"Data.Shape", "Utils"}));
  EXPECT_EQ(haskell::module_name("module App.Main where\n"), (StringSet{"App.Main"}));
}

TEST(HaskellBuild, NothingWithoutHaskellFiles) {
  EXPECT_TRUE(
      HaskellEdgeBuilder{}.build(std::vector<Fragment>{make_fragment("a.hsc", 1, 1, "import Data.Shape\n")}, "").empty());
}

TEST(HaskellBuild, QualifiedImportInstancesAndWords) {
  for (const auto& [form, p] : kPathForms) {
    SCOPED_TRACE(form);
    // Tree.hs and Lower.lhs must stay without edges: no other fragment declares Tree, and
    // lower-case shape does not match Shape.
    const std::vector<Fragment> fs = {
        make_fragment(p + "src/Data/Shape.HS", 1, 2, "module Data.Shape where\ndata Shape = Circle | Square\n"),
        make_fragment(p + "src/App.hs", 1, 2, "import qualified Data.Shape as S\nmain = print 1\n"),
        make_fragment(p + "src/Show.hs", 1, 1, "instance Show Shape where\n"),
        make_fragment(p + "src/Tree.hs", 1, 1, "instance (Show a) => Show (Tree a) where\n"),
        make_fragment(p + "src/Other.hs", 1, 2, "data Shape = Other\nsize :: Shape -> Int\n"),
        make_fragment(p + "src/Lower.lhs", 1, 1, "> shape x = x\nmain :: IO ()\n"),
    };
    const Table expected = {
        // The module line (0.7); the file name Shape.HS is no "Data.Shape".
        {"src/App.hs:1 -> src/Data/Shape.HS:1", 0.7},
        {"src/Data/Shape.HS:1 -> src/App.hs:1", 0.27999999999999997},
        // The word Shape of the module name.
        {"src/App.hs:1 -> src/Other.hs:1", 0.65},
        {"src/Other.hs:1 -> src/App.hs:1", 0.26},
        // The instance head (0.55) and the word Shape (0.65).
        {"src/Show.hs:1 -> src/Data/Shape.HS:1", 0.65},
        {"src/Data/Shape.HS:1 -> src/Show.hs:1", 0.26},
        {"src/Show.hs:1 -> src/Other.hs:1", 0.65},
        {"src/Other.hs:1 -> src/Show.hs:1", 0.26},
        // Both declare Shape: neither reaches the other through it.
    };
    EXPECT_EQ(edge_table(HaskellEdgeBuilder{}.build(fs, kTestRoot), kTestRoot), expected);
  }
}

TEST(HaskellBuild, ImportByFileNameAndUnfilteredInstanceHeads) {
  // src/Utils has no extension and no module line, so its file name alone makes it the import's
  // target.
  const std::vector<Fragment> fs = {
      make_fragment("src/Utils", 1, 1, "x\n"),
      make_fragment("src/App.hs", 1, 2, "import Utils\ninstance Maybe Int where\n"),
      make_fragment("src/Types.hs", 1, 2, "data Maybe a = None\n"),
      make_fragment("src/Use.hs", 1, 1, "useIt :: Maybe Int\n"),
  };
  // Maybe is also a plain word in App.hs; if words counted it, the weight would be 0.65. Use.hs
  // has it only as a word and gets no row.
  const Table expected = {
      {"src/App.hs:1 -> src/Utils:1", 0.7},
      {"src/Utils:1 -> src/App.hs:1", 0.27999999999999997},
      // Instance heads are not filtered by the keyword list; words are.
      {"src/App.hs:1 -> src/Types.hs:1", 0.55},
      {"src/Types.hs:1 -> src/App.hs:1", 0.22000000000000003},
  };
  EXPECT_EQ(edge_table(HaskellEdgeBuilder{}.build(fs, "")), expected);
}

TEST(HaskellDiscovery, ImportedAndOwnModules) {
  testing::TempDir dir;
  dir.write("app/Main.hs", "module App.Main where\nimport Utils\n");
  // A dotted module name is compared with the whole file stem, not split into directories, so
  // App.Main finds src/App.Main.hs but not src/App/Main.hs.
  const std::vector<std::string> candidates = {"src/Utils.hs", "src/App/Main.hs", "src/App.Main.hs", "src/Other.hs"};
  EXPECT_EQ(HaskellEdgeBuilder{}.discover_related_files({"app/Main.hs"}, candidates, dir.path(), nullptr),
            (std::vector<std::string>{"src/Utils.hs", "src/App.Main.hs"}));
}

}  // namespace
}  // namespace vornask
