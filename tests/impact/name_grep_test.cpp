#include "impact/name_grep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::TempRepo;

// Lines that put names next to words, punctuation and each other, so that
// a pattern which judges a name differently from the fixed list shows.
constexpr const char* kNameGrepText =
    "call(fetch)\n"
    "prefetch(x)\n"
    "fetch_all()\n"
    "fetcher.fetch\n"
    "$a$bc\n"
    "$a$b\n"
    "x$a y\n"
    "a.b = a+b\n"
    "axb\n"
    "(p) c[0] {q} r|s t^u v$ w\\z\n"
    "caf\xc3\xa9 au lait\n"
    "cafe\n"
    "ab abc abcd\n"
    "nothing here\n";

std::string name_grep_output(const TempRepo& repo, const std::vector<std::string>& options,
                             const std::vector<std::string>& patterns, bool whole_words) {
  std::vector<std::string> args = {"grep", "-n", "-z", "-I"};
  if (whole_words) args.push_back("-w");
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), patterns.begin(), patterns.end());
  args.push_back("HEAD");
  auto out = run_git_output(repo.root(), args);
  // git grep exits 1 when no line matches: no output either way.
  return out ? *out : std::string();
}

TEST(ImpactNameGrep, FindsTheLinesTheFixedListFinds) {
  TempRepo repo;
  repo.write("a.txt", kNameGrepText);
  repo.write("b.kt", std::string(kNameGrepText) + "fun fetch() = 1\n");
  repo.commit("base");
  struct Case {
    std::vector<std::string> names;
    bool one_pattern;  // without -w, ordinary names take one extended pattern
  };
  const std::vector<Case> cases = {
      {{"fetch"}, true},
      {{"fetch", "fetcher", "fetch_all", "call"}, true},
      {{"a.b", "a+b", "(p)", "c[0]", "{q}", "r|s", "t^u", "v$", "w\\z"}, true},
      {{"caf\xc3\xa9", "cafe", "lait"}, true},
      {{"ab", "abc"}, true},
      // "$a" stands as a word in "$a$bc" where "$a$b" does not: the fixed
      // list finds the line, one pattern with "-w" would not.
      {{"$a", "$a$b"}, true},
      {{"absent", "nowhere"}, true},
  };
  for (const Case& c : cases) {
    for (bool words : {false, true}) {
      SCOPED_TRACE(c.names.front() + (words ? " -w" : ""));
      const PatternArgs fixed = grep_pattern_args(c.names);
      const NameGrepArgs fast = name_grep_args(c.names, words);
      EXPECT_EQ(name_grep_output(repo, fast.options, fast.patterns.args(), words),
                name_grep_output(repo, {"-F"}, fixed.args(), words));
      if (!words) {
        EXPECT_EQ(fast.options.front(), "-E");
      }
    }
  }
}

TEST(ImpactNameGrep, KeepsFixedPatternsWhereOnePatternCouldJudgeWordsOtherwise) {
  EXPECT_EQ(name_grep_args({"$a", "$a$b"}, true).options, (std::vector<std::string>{"-F"}));
  EXPECT_EQ(name_grep_args({"$a", "$a$b"}, false).options.front(), "-E");
  EXPECT_EQ(name_grep_args({"fetch", "fetcher"}, true).options.front(), "-E");
  EXPECT_EQ(name_grep_args({"two\nlines"}, false).options, (std::vector<std::string>{"-F"}));
}

TEST(ImpactNameGrep, ManyNamesStayOnePassWithOneThread) {
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back("name" + std::to_string(i));
  const NameGrepArgs args = name_grep_args(names, true);
  EXPECT_EQ(args.options, (std::vector<std::string>{"-E", "--threads", "1"}));
  TempRepo repo;
  repo.write("a.txt", "name4999 x\nname5000 y\nname12\n");
  repo.commit("base");
  EXPECT_EQ(name_grep_output(repo, args.options, args.patterns.args(), true),
            name_grep_output(repo, {"-F"}, grep_pattern_args(names).args(), true));
}

}  // namespace
}  // namespace vornask
