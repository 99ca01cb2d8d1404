#include "edges/weights.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "edges/kinds.hpp"

namespace vornask {
namespace {

// The weight table holds the builder table's weighted kinds, each once and in
// its order, whatever rows the builder table has.
TEST(WeightsTest, EdgeKindTableShape) {
  auto rows = edge_kind_weight_rows();
  ASSERT_EQ(rows.size(), edge_kind::ALL.size());
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first, edge_kind::ALL[i]);
    names.insert(rows[i].first);
  }
  EXPECT_EQ(names.size(), rows.size());
  EXPECT_EQ(EDGE_KIND_WEIGHTS().size(), rows.size());
  for (std::string_view own : edge_kind::OWN_WEIGHT) EXPECT_FALSE(EDGE_KIND_WEIGHTS().contains(own)) << own;
  // Language kinds give the reverse edge 40 % of the forward weight, shell
  // kinds 35 %; the ten general kinds have factors of their own.
  const std::set<std::string_view> general = {"containment", "test_direct", "test_naming",   "test_reverse",
                                              "config_code", "sibling",     "cochange",      "doc_structure",
                                              "anchor_link", "citation"};
  for (const auto& [name, w] : rows) {
    if (general.contains(name)) continue;
    EXPECT_DOUBLE_EQ(w.reverse_factor, name.starts_with("shell_") ? 0.35 : 0.4) << name;
  }
  for (std::string_view name : general) EXPECT_TRUE(EDGE_KIND_WEIGHTS().contains(name)) << name;
}

TEST(WeightsTest, EdgeKindLookups) {
  struct Case {
    std::string_view kind;
    double forward, reverse;
  };
  for (const Case& c : {Case{"sibling", 0.05, 0.05}, Case{"containment", 0.5, 0.35},
                        Case{"doc_structure", 0.3, 0.249}, Case{"jvm_inheritance", 0.8, 0.32},
                        Case{"shell_call", 0.55, 0.1925}, Case{"anchor_link", 0.55, 0.352}}) {
    const EdgeKindWeights& w = edge_kind_weights(c.kind);
    EXPECT_DOUBLE_EQ(w.forward, c.forward) << c.kind;
    EXPECT_NEAR(w.reverse(), c.reverse, 1e-12) << c.kind;
  }
  try {
    edge_kind_weights("no_such_kind");
    FAIL() << "unknown kind must throw";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "no entry found for key");
  }
}

TEST(WeightsTest, LanguageProfiles) {
  // Every row is found under its language, and no language has two rows.
  EXPECT_EQ(LANGUAGE_WEIGHTS().size(), language_weight_rows().size());
  for (const auto& [language, weights] : language_weight_rows()) {
    ASSERT_NE(language_weights(language), nullptr) << language;
    EXPECT_EQ(*language_weights(language), weights) << language;
  }
  ASSERT_NE(language_weights("typescript"), nullptr);
  EXPECT_EQ(*language_weights("typescript"), (LanguageWeights{0.7, 0.75, 0.65, 0.1, 0.18}));
  EXPECT_EQ(language_weights("lua"), nullptr);
  EXPECT_EQ(language_weights("bash"), nullptr);  // detection never names "shell"
  EXPECT_EQ(lexical_language_weights("lua"), DEFAULT_LANGUAGE_WEIGHTS);
  EXPECT_EQ(lexical_language_weights(std::nullopt), DEFAULT_LANGUAGE_WEIGHTS);
  for (std::string_view sh : {"bash", "zsh", "fish", "powershell"})
    EXPECT_EQ(lexical_language_weights(sh), *language_weights("shell")) << sh;
  EXPECT_EQ(&required_language_weights("python", "python weights"), language_weights("python"));
  try {
    required_language_weights("lua", "lua weights");
    FAIL() << "a missing profile must throw";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "lua weights");
  }
}

TEST(WeightsTest, LexicalSimilarityWeight) {
  const auto& rust = lexical_language_weights("rust");
  const auto& python = lexical_language_weights("python");
  EXPECT_DOUBLE_EQ(*lexical_similarity_weight(rust, python, 0.3, 0.3), 0.1);
  EXPECT_DOUBLE_EQ(*lexical_similarity_weight(rust, python, 1.0, 0.3), 0.2);
  EXPECT_NEAR(*lexical_similarity_weight(rust, rust, 0.65, 0.3), 0.075, 1e-12);
  EXPECT_FALSE(lexical_similarity_weight(rust, python, 0.29, 0.3));
  EXPECT_DOUBLE_EQ(*lexical_similarity_weight(rust, python, 1.0, 1.0), 0.2);
  const auto& lua = lexical_language_weights("lua");
  EXPECT_DOUBLE_EQ(*lexical_similarity_weight(lua, lua, 0.5, 0.5), 0.08);
  EXPECT_DOUBLE_EQ(*lexical_similarity_weight(lua, lua, 1.0, 0.5), 0.15);
}

}  // namespace
}  // namespace vornask
