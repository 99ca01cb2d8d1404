/*
 * Checks that the matcher reports each occurrence of its literals, overlaps included, with ASCII
 * case ignored, and that it returns an error for sets it cannot build. A matcher is built first,
 * then supplies the scratch that its scan needs.
 */
#include "edges/literal_matcher.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace vornask {
namespace {

std::vector<std::tuple<std::uint32_t, std::size_t, std::size_t>> occurrences(const std::vector<std::string>& literals,
                                                                             std::string_view text) {
  auto m = LiteralMatcher::build(literals);
  EXPECT_TRUE(m.has_value());
  auto scratch = m->make_scratch();
  EXPECT_TRUE(scratch.has_value());
  std::vector<std::tuple<std::uint32_t, std::size_t, std::size_t>> out;
  m->scan(text, *scratch, [&](const LiteralMatcher::Occurrence& o) { out.emplace_back(o.literal, o.begin, o.end); });
  // Sorting by literal, then by offset, keeps the tests independent of the order in which the scan
  // reports.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LiteralMatcher, EveryOverlappingOccurrenceIgnoringAsciiCase) {
  using O = std::tuple<std::uint32_t, std::size_t, std::size_t>;
  // Ends are exclusive: "AbC" fills bytes 1 to 3 and is reported as 1, 4.
  EXPECT_EQ(occurrences({"abc", "bcd", "ABCD"}, "xAbCdx abc"),
            (std::vector<O>{{0, 1, 4}, {0, 7, 10}, {1, 2, 5}, {2, 1, 5}}));
  EXPECT_EQ(occurrences({"aa"}, "aaaa"), (std::vector<O>{{0, 0, 2}, {0, 1, 3}, {0, 2, 4}}));
  // Only ASCII letters fold: a non-ASCII literal matches its own bytes.
  EXPECT_EQ(occurrences({"\u00e9t\u00e9"}, "\u00c9T\u00c9 \u00e9T\u00e9"), (std::vector<O>{{0, 6, 11}}));
  EXPECT_TRUE(occurrences({"zzz"}, "").empty());
}

TEST(LiteralMatcher, RefusesWhatItCannotCompile) {
  EXPECT_FALSE(LiteralMatcher::build(std::vector<std::string>{}).has_value());
  // One empty literal fails the whole set, even beside a valid one.
  auto bad = LiteralMatcher::build(std::vector<std::string>{"ok", ""});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().display().find("literal matcher"), std::string::npos);
}

}  // namespace
}  // namespace vornask
