// A tree parsed in the thread's parse blocks against the same text parsed on
// the heap: the same nodes, however the blocks were used before, while
// another such tree lives, and when one parse needs more than the blocks give.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/tree_sitter.hpp"

namespace vornask {
namespace {

struct ScopedNode {
  std::string kind;
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t depth;
  bool operator==(const ScopedNode&) const = default;
};

std::vector<ScopedNode> scoped_nodes(const TSTree* tree) {
  std::vector<ScopedNode> out;
  walk_syntax_tree(
      ts_tree_root_node(tree),
      [&](TSNode n, std::uint32_t d) {
        out.push_back({std::string(node_kind(n)), ts_node_start_byte(n), ts_node_end_byte(n), d});
        return true;
      },
      [](TSNode, std::uint32_t) {});
  return out;
}

std::vector<ScopedNode> heap_nodes(std::string_view language, const std::string& text) {
  TreePtr tree = parse_with_cached_parser(language, tree_sitter_language(language), text);
  EXPECT_TRUE(tree);
  return tree ? scoped_nodes(tree.get()) : std::vector<ScopedNode>{};
}

std::vector<ScopedNode> block_nodes(std::string_view language, const std::string& text) {
  const ScopedParse tree(language, tree_sitter_language(language), text);
  EXPECT_TRUE(tree.get());
  return tree.get() ? scoped_nodes(tree.get()) : std::vector<ScopedNode>{};
}

std::string many_elements(std::size_t n) {
  std::string text = "x = [";
  for (std::size_t i = 0; i < n; ++i) text += "1, ";
  return text + "]\n";
}

TEST(ScopedParse, GivesTheHeapParsesTree) {
  // The wide node's parse takes a while on a busy machine; its time limit is
  // not what this test asks about.
  const ParseTimeLimitOverride unhurried(std::chrono::seconds(120));
  const struct {
    const char* name;
    std::string_view language;
    std::string text;
  } cases[] = {
      {"python", "python", "class A:\n    def f(self):\n        return {'k': [1, 2]}\n\ndef g():\n    pass\n"},
      {"errors", "python", "def f(:\n    return )\nclass\n"},
      {"another grammar", "rust", "fn main() { let x = vec![1, 2]; }\nstruct S { a: u8 }\n"},
      {"empty", "python", ""},
      // One children list alone is larger than a block.
      {"wide node", "python", many_elements(150000)},
  };
  // Twice over: the second round parses in blocks that earlier parses used.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      const auto expected = heap_nodes(c.language, c.text);
      EXPECT_FALSE(expected.empty()) << c.name;
      EXPECT_EQ(block_nodes(c.language, c.text), expected) << c.name << " round " << round;
      // What the parse took from the heap went back with it.
      EXPECT_EQ(scoped_parse_heap_blocks(), 0u) << c.name;
    }
  }
  // The wide node did need the heap while its parse lived.
  const ScopedParse wide("python", tree_sitter_language("python"), many_elements(150000));
  ASSERT_TRUE(wide.get());
  EXPECT_GT(scoped_parse_heap_blocks(), 0u);
}

TEST(ScopedParse, AParseWithinAnotherLeavesTheOuterTreeWhole) {
  const std::string outer_text = "def outer(a, b):\n    return a + b\n";
  const std::string inner_text = "class Inner:\n    x = [1, 2, 3]\n";
  const auto outer_expected = heap_nodes("python", outer_text);
  const auto inner_expected = heap_nodes("python", inner_text);
  const ScopedParse outer("python", tree_sitter_language("python"), outer_text);
  ASSERT_TRUE(outer.get());
  {
    const ScopedParse inner("python", tree_sitter_language("python"), inner_text);
    ASSERT_TRUE(inner.get());
    EXPECT_EQ(scoped_nodes(inner.get()), inner_expected);
  }
  EXPECT_EQ(scoped_nodes(outer.get()), outer_expected);
}

TEST(ScopedParse, RefusesWhatTheHeapParseRefuses) {
  // No grammar, and a parse out of time, give no tree.
  EXPECT_FALSE(ScopedParse("python", nullptr, "x = 1\n").get());
  {
    const ParseTimeLimitOverride none(std::chrono::nanoseconds(0));
    EXPECT_FALSE(ScopedParse("python", tree_sitter_language("python"), many_elements(50000)).get());
  }
  // The thread parses on afterwards.
  EXPECT_EQ(block_nodes("python", "y = 2\n"), heap_nodes("python", "y = 2\n"));
}

}  // namespace
}  // namespace vornask
