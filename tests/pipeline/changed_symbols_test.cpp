// Symbols that the working tree's uncommitted change touches.
#include <gtest/gtest.h>

#include "pipeline/pipeline.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::TempDir;
using testing::TempRepo;

const std::string kBox =
    "class Box:\n"             // 1
    "    size = 1\n"           // 2
    "\n"                       // 3
    "    def grow(self):\n"    // 4
    "        return 1\n"       // 5
    "\n"                       // 6
    "    def shrink(self):\n"  // 7
    "        return 2\n"       // 8
    "\n"                       // 9
    "\n"                       // 10
    "# helpers below\n"        // 11
    "\n"                       // 12
    "\n"                       // 13
    "def helper():\n"          // 14
    "    return 3\n";          // 15

std::string huge_function(int value) {
  std::string text = "def huge():\n";
  for (int i = 0; i < 600; ++i) text += "    v" + std::to_string(i) + " = " + std::to_string(i == 300 ? value : i) + "\n";
  return text + "    return 0\n";
}

std::string replace_line(std::string text, int line, const std::string& with) {
  std::size_t at = 0;
  for (int i = 1; i < line; ++i) at = text.find('\n', at) + 1;
  std::size_t end = text.find('\n', at) + 1;
  return text.replace(at, end - at, with);
}

TEST(ChangedSymbols, InnermostNamedFragmentsOfEachHunk) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> edits;  // path, new text
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"clean tree", {}, {}},
      {"method body", {{"box.py", replace_line(kBox, 5, "        return 10\n")}}, {"grow"}},
      {"class line outside the methods", {{"box.py", replace_line(kBox, 2, "    size = 2\n")}}, {"Box"}},
      {"two methods, sorted",
       {{"box.py", replace_line(replace_line(kBox, 8, "        return 20\n"), 5, "        return 10\n")}},
       {"grow", "shrink"}},
      {"a comment between definitions", {{"box.py", replace_line(kBox, 11, "# helpers\n")}}, {}},
      {"a removed line inside a method", {{"box.py", replace_line(kBox, 5, "")}}, {"grow"}},
      {"a removal at the top of the file", {{"top.py", "def first():\n    return 1\n"}}, {"first"}},
      {"the same name in two files",
       {{"box.py", replace_line(kBox, 15, "    return 30\n")}, {"other.py", "def helper():\n    return 5\n"}},
       {"helper"}},
      {"an untracked file", {{"new.py", "def fresh():\n    return 0\n"}}, {"fresh"}},
      {"deep inside a function too large for one fragment", {{"huge.py", huge_function(-1)}}, {"huge"}},
  };
  for (const auto& c : cases) {
    TempRepo repo;
    repo.write("box.py", kBox);
    repo.write("other.py", "def helper():\n    return 4\n");
    repo.write("top.py", "# header\ndef first():\n    return 1\n");
    repo.write("huge.py", huge_function(300));
    repo.commit("base");
    for (const auto& [path, text] : c.edits) repo.write(path, text);
    EXPECT_EQ(changed_symbols_since_head(repo.root()), c.names) << c.what;
  }
}

TEST(ChangedSymbols, EmptyWithoutARepositoryOrHead) {
  TempDir plain;
  plain.write("a.py", "def f():\n    return 1\n");
  EXPECT_TRUE(changed_symbols_since_head(plain.path()).empty());
  EXPECT_TRUE(changed_symbols_since_head(plain.path() + "/missing").empty());
  TempRepo unborn;
  unborn.write("a.py", "def f():\n    return 1\n");
  EXPECT_TRUE(changed_symbols_since_head(unborn.root()).empty());
}

}  // namespace
}  // namespace vornask
