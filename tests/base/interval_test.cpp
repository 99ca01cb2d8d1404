#include "base/interval.hpp"

#include <gtest/gtest.h>

namespace vornask {
namespace {

FragmentId id(const char* path, std::uint32_t s, std::uint32_t e) { return fragment_id(path, s, e); }

TEST(IntervalIndex, EmptyIndexAnswersNo) {
  IntervalIndex index;
  EXPECT_FALSE(overlaps(index, "a.py", 1, 100));
  EXPECT_FALSE(interval_index_contains(index, id("a.py", 1, 2)));
  EXPECT_FALSE(enclosed_by_other(index, "a.py", 1, 2));
}

TEST(IntervalIndex, OverlapRulesAroundATakenRange) {
  IntervalIndex index;
  insert_fragment_id(index, id("a.py", 10, 20));
  struct Case {
    std::uint32_t start, end;
    bool overlaps;
  } cases[] = {
      {20, 30, false},  // starts on the taken range's last line
      {21, 40, false},
      {10, 20, false},  // the taken range itself
      {5, 10, true},    // ends on the taken range's first line
      {12, 15, true},   // inside
      {1, 100, true},   // contains
      {15, 25, true},   // crosses
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlaps(index, "a.py", c.start, c.end), c.overlaps) << c.start << "-" << c.end;
  }
  // Another file with the same lines never interacts.
  EXPECT_FALSE(overlaps(index, "b.py", 12, 15));
}

TEST(IntervalIndex, InsertKeepsRangesSortedAndRemoveTakesOnePair) {
  IntervalIndex index;
  insert_fragment_id(index, id("a.py", 10, 20));
  insert_fragment_id(index, id("a.py", 3, 8));
  insert_fragment_id(index, id("a.py", 10, 20));
  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(index.by_path.at("a.py"), (std::vector<P>{{3, 8}, {10, 20}, {10, 20}}));
  EXPECT_TRUE(interval_index_contains(index, id("a.py", 3, 8)));

  remove_fragment_id(index, id("a.py", 10, 20));
  EXPECT_EQ(index.by_path.at("a.py"), (std::vector<P>{{3, 8}, {10, 20}}));
  EXPECT_FALSE(interval_index_contains(index, id("a.py", 10, 20)));
  remove_fragment_id(index, id("a.py", 40, 50));  // not there: nothing happens
  EXPECT_EQ(index.by_path.at("a.py").size(), 2u);
}

TEST(IntervalIndex, EnclosedByAnotherRange) {
  IntervalIndex index;
  insert_fragment_id(index, id("a.py", 10, 40));
  EXPECT_TRUE(enclosed_by_other(index, "a.py", 12, 20));
  EXPECT_TRUE(enclosed_by_other(index, "a.py", 10, 40 - 1));
  EXPECT_FALSE(enclosed_by_other(index, "a.py", 10, 40));  // its own range
  EXPECT_FALSE(enclosed_by_other(index, "a.py", 30, 41));
}

// Which spans meet a range, against a look at every span: empty lists,
// repeated and nested spans, ranges before, after and across them all.
TEST(LineSpanIndex, MeetingAgreesWithAScan) {
  using Spans = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  const struct {
    Spans spans;
    std::uint32_t first, last;
  } cases[] = {
      {{}, 1, 10},
      {{{5, 9}}, 1, 4},
      {{{5, 9}}, 9, 9},
      {{{5, 9}}, 10, 20},
      {{{1, 100}, {10, 20}, {10, 20}, {30, 40}, {95, 99}}, 15, 35},
      {{{30, 40}, {1, 100}, {10, 20}, {50, 50}}, 50, 50},
      {{{7, 7}, {3, 8}, {1, 2}, {9, 12}, {3, 8}}, 2, 7},
  };
  for (const auto& c : cases) {
    LineSpanIndex index(c.spans);
    std::vector<std::uint32_t> got{99};  // appended to, never cleared
    index.meeting(c.first, c.last, got);
    std::vector<std::uint32_t> want{99};
    for (std::uint32_t k = 0; k < c.spans.size(); ++k)
      if (c.spans[k].first <= c.last && c.spans[k].second >= c.first) want.push_back(k);
    EXPECT_EQ(got, want) << c.first << "-" << c.last;
  }
  // And many spans at once, where the tree has depth.
  Spans spans;
  for (std::uint32_t k = 0; k < 3000; ++k) spans.emplace_back((k * 7919) % 5000, (k * 7919) % 5000 + k % 37);
  LineSpanIndex index(spans);
  for (std::uint32_t first = 0; first < 5100; first += 97) {
    std::vector<std::uint32_t> got, want;
    index.meeting(first, first + 40, got);
    for (std::uint32_t k = 0; k < spans.size(); ++k)
      if (spans[k].first <= first + 40 && spans[k].second >= first) want.push_back(k);
    EXPECT_EQ(got, want) << first;
  }
}

}  // namespace
}  // namespace vornask
