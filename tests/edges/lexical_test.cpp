/*
 * Checks how lexical similarity becomes edges: the class a path falls in, the weight a similarity
 * maps to, and the terms that may link fragments at all. The builder tests share one rare word
 * among a few fragments and pad the set with fillers, because the number of fragments a term may
 * occur in grows with the size of the set.
 */
#include "edges/similarity/lexical.hpp"

#include <gtest/gtest.h>

#include "support/edge_fixtures.hpp"

namespace vornask {
namespace {

using testing::make_fragment;

TEST(LexicalClass, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"README.md", "docs"},        {"notes.markdown", "docs"},  {"paper.tex", "docs"},
      {"LICENSE", "legal"},         {"COPYING.LICENSE.txt", "docs"}, {"terms-of-service.html", "legal"},
      {"policy.html", "legal"},     {"settings.yaml", "data"},   {"rows.JSONL", "data"},
      {"Makefile", "generic"},      {"a/b.py", "code"},          {"x.C++", "code"},
      {".env", "generic"},          {"dir/", "generic"},
  };
  // A documentation extension outweighs a legal name, as COPYING.LICENSE.txt shows, but .html does
  // not. Extensions match in either case, and a path ending in a slash is generic.
  for (auto [path, cls] : cases) EXPECT_EQ(lexical_file_class_name(lexical_file_class(path)), cls) << path;
}

TEST(LexicalWeight, InterpolatesBetweenTheLargerProfiles) {
  // Similarity 0.3 maps to the floor 0.1 and 1 to the ceiling 0.2, so 0.65, halfway between, gives
  // 0.15. Below 0.3 the weight is zero, not the floor.
  EXPECT_EQ(lexical_edge_weight("a.py", "b.py", 0.65), 0.1 + (0.2 - 0.1) * (0.65 - 0.3) / (1 - 0.3));
  EXPECT_DOUBLE_EQ(lexical_edge_weight("a.py", "b.py", 0.65), 0.15);
  EXPECT_EQ(lexical_edge_weight("a.py", "b.rs", 0.3), 0.1);
  EXPECT_DOUBLE_EQ(lexical_edge_weight("a.rs", "b.py", 1.0), 0.2);
  EXPECT_EQ(lexical_edge_weight("a.py", "b.py", 0.29), 0.0);
  EXPECT_DOUBLE_EQ(lexical_edge_weight("run.zsh", "x.zsh", 1.0), 0.18);
  EXPECT_DOUBLE_EQ(lexical_edge_weight("Makefile", "a.lua", 1.0), 0.15);
  EXPECT_EQ(language_weights_for_path("Main.JAVA").lexical_ceiling, 0.1);
}

// Fragments that each hold one unique word, plus the two given contents.
std::vector<Fragment> with_fillers(std::size_t fillers, std::vector<std::pair<std::string, std::string>> extra) {
  std::vector<Fragment> fs;
  // The given contents come first, so tests can address them as fs[0], fs[1] and so on, whatever
  // the number of fillers.
  for (auto& [path, content] : extra) fs.push_back(make_fragment(path, 1, 2, content));
  for (std::size_t i = 0; i < fillers; ++i)
    fs.push_back(make_fragment("fill/f" + std::to_string(i) + ".md", 1, 2, "filler" + std::string(i + 1, 'q')));
  return fs;
}

TEST(Lexical, DocumentFrequencyCutNeedsFourteenFragments) {
  LexicalEdgeBuilder b;
  EXPECT_TRUE(b.build({}, "").empty());
  auto fs = with_fillers(11, {{"a.py", "zanzibar_quux"}, {"b.py", "zanzibar_quux"}});
  EXPECT_TRUE(b.build(fs, "").empty());  // 13 fragments: max df is 1
  // 0.15 x 14 = 2.1 allows a term in two fragments, where 0.15 x 13 = 1.95 rounds down to one.
  fs = with_fillers(12, {{"a.py", "zanzibar_quux"}, {"b.py", "zanzibar_quux"}});
  EdgeMap m = b.build(fs, "");
  // Similarity 1 between two Python fragments: the ceiling 0.2, and half back.
  EXPECT_EQ(m.weight(fs[0].id, fs[1].id), static_cast<double>(static_cast<float>(0.2)));
  // Both expected values pass through float, because 0.2 widened from float is not equal to the
  // double 0.2.
  EXPECT_EQ(m.weight(fs[1].id, fs[0].id), static_cast<double>(0.5f * static_cast<float>(0.2)));
  EXPECT_EQ(m.size(), 2u);
}

TEST(Lexical, SameFileFragmentsAndStopWords) {
  LexicalEdgeBuilder b;
  auto fs = with_fillers(12, {{"a.md", "zanzibar_quux about"}, {"a.md", "zanzibar_quux"}});
  fs[1] = make_fragment("a.md", 3, 4, "zanzibar_quux");
  EdgeMap m = b.build(fs, "");
  EXPECT_TRUE(m.contains(fs[0].id, fs[1].id));  // "about" is an English stop word in docs
  auto data = with_fillers(12, {{"a.yaml", "about"}, {"b.yaml", "about"}});
  EXPECT_FALSE(b.build(data, "").empty());  // data files keep every term
  // Same word and same counts as the YAML pair, so only the file class can explain the different
  // result.
  auto prose = with_fillers(12, {{"a.md", "about"}, {"b.md", "about"}});
  EXPECT_TRUE(b.build(prose, "").empty());
}

TEST(Lexical, TopFiveWithTheIndexTieRule) {
  LexicalEdgeBuilder b;
  std::vector<std::pair<std::string, std::string>> seven;
  for (int i = 0; i < 7; ++i) seven.emplace_back("s" + std::to_string(i) + ".txt", "zanzibar_quux");
  // Forty fillers are just enough: 0.15 x 47 = 7.05 admits a word found in seven fragments, while
  // 46 fragments would allow six.
  auto fs = with_fillers(40, seven);
  EdgeMap m = b.build(fs, "");
  std::size_t from_last = 0;
  for (int j = 0; j < 6; ++j) from_last += m.contains(fs[6].id, fs[j].id);
  EXPECT_EQ(from_last, 5u);
  EXPECT_FALSE(m.contains(fs[6].id, fs[5].id));  // the five smallest indices win the tie
}

TEST(Lexical, VeryCommonTermsLinkNothing) {
  LexicalEdgeBuilder b;
  std::vector<std::pair<std::string, std::string>> common;
  for (int i = 0; i < 101; ++i) common.emplace_back("c" + std::to_string(i) + ".txt", "zanzibar_quux");
  auto fs = with_fillers(600, common);  // 0.15 x 701 = 105 allows a df of 101
  // The proportional cut lets the word through, so a separate limit on common terms must be what
  // empties the map.
  EXPECT_TRUE(b.build(fs, "").empty());
}

}  // namespace
}  // namespace vornask
