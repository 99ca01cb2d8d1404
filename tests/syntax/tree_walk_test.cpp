// The tree walk against a plain recursion over each node's children: the
// same nodes entered and left, at the same depths, in the same order, with
// the subtrees whose enter says no left out.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/tree_sitter.hpp"

namespace vornask {
namespace {

struct WalkStep {
  bool entering;
  std::string kind;
  std::uint32_t start;
  std::uint32_t depth;
  bool operator==(const WalkStep&) const = default;
};

std::ostream& operator<<(std::ostream& os, const WalkStep& s) {
  return os << (s.entering ? "enter " : "leave ") << s.kind << "@" << s.start << "/" << s.depth;
}

WalkStep walk_step(bool entering, TSNode n, std::uint32_t depth) {
  return {entering, std::string(node_kind(n)), ts_node_start_byte(n), depth};
}

template <class Prune>
void recursive_walk(TSNode n, std::uint32_t depth, Prune prune, std::vector<WalkStep>& out) {
  out.push_back(walk_step(true, n, depth));
  if (prune(n, depth)) return;
  for (TSNode c : collect_child_nodes(n)) recursive_walk(c, depth + 1, prune, out);
  out.push_back(walk_step(false, n, depth));
}

template <class Prune>
std::vector<WalkStep> cursor_walk(TSNode root, Prune prune) {
  std::vector<WalkStep> out;
  walk_syntax_tree(
      root,
      [&](TSNode n, std::uint32_t d) {
        out.push_back(walk_step(true, n, d));
        return !prune(n, d);
      },
      [&](TSNode n, std::uint32_t d) { out.push_back(walk_step(false, n, d)); });
  return out;
}

TEST(TreeWalk, MatchesARecursionOverChildren) {
  const std::string text =
      "class A:\n    def f(self, x):\n        return [x, {'k': (x, 1)}]\n\n    y = 2\n\n"
      "def g():\n    pass\n\nz = g()\n";
  TreePtr tree = parse_with_cached_parser("python", tree_sitter_language("python"), text);
  ASSERT_TRUE(tree);
  const TSNode root = ts_tree_root_node(tree.get());
  auto never = [](TSNode, std::uint32_t) { return false; };
  auto functions = [](TSNode n, std::uint32_t) { return node_kind(n) == "function_definition"; };
  auto below_two = [](TSNode, std::uint32_t d) { return d >= 2; };
  auto everything = [](TSNode, std::uint32_t) { return true; };
  const struct {
    const char* name;
    std::function<bool(TSNode, std::uint32_t)> prune;
  } cases[] = {{"whole tree", never}, {"functions pruned", functions}, {"depth two", below_two},
               {"root pruned", everything}};
  for (const auto& c : cases) {
    std::vector<WalkStep> expected;
    recursive_walk(root, 0, c.prune, expected);
    EXPECT_EQ(cursor_walk(root, c.prune), expected) << c.name;
  }

  // A walk from an inner node stays inside it: its siblings and parent are
  // never visited.
  const TSNode cls = ts_node_named_child(root, 0);
  ASSERT_EQ(node_kind(cls), "class_definition");
  std::vector<WalkStep> expected;
  recursive_walk(cls, 0, never, expected);
  EXPECT_EQ(cursor_walk(cls, never), expected);
  EXPECT_EQ(expected.back(), walk_step(false, cls, 0));

  // A leaf is entered and left.
  TSNode leaf = cls;
  while (ts_node_child_count(leaf) > 0) leaf = ts_node_child(leaf, 0);
  EXPECT_EQ(cursor_walk(leaf, never), (std::vector<WalkStep>{walk_step(true, leaf, 0), walk_step(false, leaf, 0)}));
}

}  // namespace
}  // namespace vornask
