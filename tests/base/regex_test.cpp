#include "base/regex.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vornask {
namespace {

TEST(RegexTest, UnicodeClassesAndDollar) {
  Regex word(R"(\w+)");
  auto all = word.find_all("naïve élan");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].view("naïve élan"), "naïve");
  Regex dollar("a$");
  EXPECT_FALSE(dollar.is_match("a\n"));  // $ is the end of text only
  EXPECT_TRUE(Regex("(?m)a$").is_match("a\nb"));
}

TEST(RegexTest, IterationSeesPrecedingText) {
  Regex r(R"(\bfoo)");
  EXPECT_EQ(r.find_all("foo xfoo foo").size(), 2u);
  Regex lb("(?<=x)y");
  EXPECT_EQ(lb.find_all("xyxy y").size(), 2u);
}

TEST(RegexTest, EmptyMatchesAdvanceByCharacter) {
  Regex r("x*");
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
  const std::string text = "x use a;\n use b;\n";
  EXPECT_FALSE(r.captures_anchored(text, 0));  // no searching ahead
  auto c = r.captures_anchored(text, 9);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->str(1), "b");
  EXPECT_EQ(c->whole().begin, 9u);
  EXPECT_FALSE(r.captures_anchored(text, 10));  // ^ sees the text before the start
  EXPECT_FALSE(Regex(R"(\bb)").captures_anchored("ab", 1));
}

TEST(RegexTest, HostileInputAndBadUtf8AreNoMatch) {
  Regex r("(a+)+$");
  std::string evil(40, 'a');
  evil += 'b';
  EXPECT_FALSE(r.is_match(evil));
  EXPECT_FALSE(Regex("a").is_match("a\xff"));
  EXPECT_THROW(Regex("("), std::logic_error);
}

TEST(RegexTest, SharedAcrossThreads) {
  static const Regex r(R"((\d+))");
  std::vector<std::thread> ts;
  std::atomic<int> total{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) total += static_cast<int>(r.find_all("1 22 333").size());
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(total.load(), 8 * 1000 * 3);
}

}  // namespace
}  // namespace vornask
