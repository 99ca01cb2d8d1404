/*
 * Exercises the Regex wrapper on Unicode text, lookbehind, empty matches, captures and bad input.
 * Matches are byte offsets into the searched text, which is why view() is handed that text again.
 * Anchored captures are checked against ordinary search as the reference, and one compiled pattern
 * is used from several threads at once.
 */
#include "base/regex.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vornask {
namespace {

TEST(RegexTest, UnicodeClassesAndDollar) {
  Regex word(R"(\w+)");
  auto all = word.find_all("naïve élan");
  // With an ASCII-only \w the text would fall into three pieces: na, ve and lan.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].view("naïve élan"), "naïve");
  Regex dollar("a$");
  EXPECT_FALSE(dollar.is_match("a\n"));  // $ is the end of text only
  EXPECT_TRUE(Regex("(?m)a$").is_match("a\nb"));
}

TEST(RegexTest, IterationSeesPrecedingText) {
  Regex r(R"(\bfoo)");
  // Matches begin at 0 and 9; the foo at 5 has x before it, so there is no word boundary.
  EXPECT_EQ(r.find_all("foo xfoo foo").size(), 2u);
  Regex lb("(?<=x)y");
  EXPECT_EQ(lb.find_all("xyxy y").size(), 2u);
}

TEST(RegexTest, EmptyMatchesAdvanceByCharacter) {
  Regex r("x*");
  // After the empty match at 0 the search must step over both bytes of é to offset 2, then finds x
  // there and the empty match at 3.
  auto all = r.find_all("éx");
  EXPECT_EQ(all.size(), 3u);  // before é, "x", at the end
}

TEST(RegexTest, CapturesAndMissingGroups) {
  Regex r("(a)|(b)");
  auto c = r.captures("b");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->matched(1));
  EXPECT_EQ(c->str(2), "b");
}

TEST(RegexTest, AnchoredCapturesBeginAtTheStartGiven) {
  Regex r(R"((?m)^\s*use (\w+))");
  // Offset 9 is the space that opens the second line; offset 10 is the u after it, where ^ cannot
  // hold.
  const std::string text = "x use a;\n use b;\n";
  EXPECT_FALSE(r.captures_anchored(text, 0));  // no searching ahead
  auto c = r.captures_anchored(text, 9);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->str(1), "b");
  EXPECT_EQ(c->whole().begin, 9u);
  EXPECT_FALSE(r.captures_anchored(text, 10));  // ^ sees the text before the start
  EXPECT_FALSE(Regex(R"(\bb)").captures_anchored("ab", 1));
}

// An anchored match at a position is the search's match there when the search
// finds one beginning at it, and none otherwise: the same on every thread that
// races to the first anchored match, and on a moved pattern.
TEST(RegexTest, AnchoredMatchesAreTheSearchsMatchesThatBeginThere) {
  const std::vector<std::string> patterns = {R"((?m)^\s*(pub\s+)?fn (\w+))", R"(\b(\w+)::(\w+))", R"((a|ab)(c|bcd)?)",
                                             R"((?<=\.)(\w+))", R"((?i)IMPORT\s+(\S+))", "x*"};
  const std::vector<std::string> texts = {"pub fn a() {}\n  fn bé() {}\n", "std::io::Read x::y", "abcd abc ac",
                                          "a.b.cé .d", "import os\nImport  sys", "éxx"};
  for (const auto& p : patterns) {
    Regex searched(p);
    Regex moved_from(p);
    // Both objects are new for each pattern, so the four threads below meet an anchored pattern
    // that has not matched yet.
    Regex anchored(std::move(moved_from));
    auto check = [&] {
      for (const auto& t : texts) {
        for (std::size_t at = 0; at <= t.size(); ++at) {
          if (at < t.size() && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) continue;  // inside a character
          auto found = searched.captures(t, at);
          auto here = anchored.captures_anchored(t, at);
          // The search may run ahead to a later match; the anchored call must then return nothing.
          const bool begins_here = found && found->whole().begin == at;
          ASSERT_EQ(here.has_value(), begins_here) << p << " on " << t << " at " << at;
          if (!here) continue;
          ASSERT_EQ(here->whole().end, found->whole().end) << p << " at " << at;
          for (std::size_t g = 1; g <= anchored.group_count(); ++g) ASSERT_EQ(here->str(g), found->str(g)) << p;
        }
      }
    };
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back(check);
    for (auto& th : ts) th.join();
  }
}

TEST(RegexTest, HostileInputAndBadUtf8AreNoMatch) {
  Regex r("(a+)+$");
  // Nested repeats can split 40 letters in 2^39 ways, and the final b makes every one of them
  // fail, so plain backtracking would take far too long.
  std::string evil(40, 'a');
  evil += 'b';
  EXPECT_FALSE(r.is_match(evil));
  // The letter a is there, but the invalid byte after it makes the whole text count as no match.
  EXPECT_FALSE(Regex("a").is_match("a\xff"));
  EXPECT_THROW(Regex("("), std::logic_error);
}

TEST(RegexTest, SharedAcrossThreads) {
  static const Regex r(R"((\d+))");
  std::vector<std::thread> ts;
  std::atomic<int> total{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      // Each call finds three numbers, so the threads must add up to 24000.
      for (int i = 0; i < 1000; ++i) total += static_cast<int>(r.find_all("1 22 333").size());
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(total.load(), 8 * 1000 * 3);
}

}  // namespace
}  // namespace vornask
