// Texts a grammar's scanner cannot hold never reach the grammar; everything
// else still parses. A failure here would crash the test binary, as it did
// the interpreter.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "syntax/grammar_limits.hpp"
#include "syntax/tree_sitter.hpp"

namespace vornask {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string yaml_mapping(int depth, const std::string& between = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += std::string(2 * i, ' ') + "k" + std::to_string(i) + ":\n" + between;
  return s + std::string(2 * depth, ' ') + "leaf: 1\n";
}

std::string yaml_sequence_of_maps(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += std::string(2 * i, ' ') + "- k" + std::to_string(i) + ":\n";
  return s + std::string(2 * depth, ' ') + "x\n";
}

struct Case {
  const char* name;
  const char* language;
  std::string text;
  bool holds;
};

TEST(GrammarLimits, DeepScannerStateIsRefusedAndTheRestParses) {
  const std::string manifest =
      "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n  labels: {app: web}\nspec:\n"
      "  template:\n    spec:\n      containers:\n        - name: web\n          args: [\"-v\", \"a: b\"]\n"
      "          env:\n            - name: A\n              value: |\n                text - with: colons\n";
  const Case cases[] = {
      {"manifest", "yaml", manifest, true},
      {"mapping 150", "yaml", yaml_mapping(150), true},
      {"mapping 254", "yaml", yaml_mapping(254), false},
      {"mapping 300", "yaml", yaml_mapping(300), false},
      // A comment or blank line closes no block in the scanner.
      {"mapping 254 with comments", "yaml", yaml_mapping(254, "# note\n"), false},
      {"mapping 254 with CR blank lines", "yaml", yaml_mapping(254, "\r\n"), false},
      {"sequence of maps 90", "yaml", yaml_sequence_of_maps(90), true},
      {"sequence of maps 128", "yaml", yaml_sequence_of_maps(128), false},
      {"compact sequence 50", "yaml", repeat("- ", 50) + "x\n", true},
      {"compact sequence 10000", "yaml", repeat("- ", 10000) + "x\n", false},
      {"sequence after a scalar", "yaml", "\"a\" " + repeat("- ", 300) + "x\n", false},
      {"siblings", "yaml", repeat("a: 1\nb:\n  - c: d\n", 5000), true},
      {"interpolation 300", "kotlin", "val x = " + repeat("\"${", 300) + "1" + repeat("}\"", 300) + "\n", true},
      {"interpolation 1200", "kotlin", "val x = " + repeat("\"${", 1200) + "1" + repeat("}\"", 1200) + "\n", false},
      {"python indentation 300", "python", [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += std::string(i, ' ') + "if x:\n";
         return s + std::string(300, ' ') + "pass\n";
       }(), true},
  };
  // What is checked is the scanner's limit, not speed: a loaded machine may
  // take longer than a run's parse limit over the long texts.
  ParseTimeLimitOverride generous(std::chrono::minutes(2));
  for (const auto& c : cases) {
    EXPECT_EQ(grammar_can_hold(c.language, c.text), c.holds) << c.name;
    TreePtr tree = parse_with_cached_parser(c.language, tree_sitter_language(c.language), c.text);
    EXPECT_EQ(tree != nullptr, c.holds) << c.name;
  }
}

}  // namespace
}  // namespace vornask
