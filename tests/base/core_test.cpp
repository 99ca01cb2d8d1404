#include "base/core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace vornask {
namespace {

using K = FragmentKind;

Fragment frag(std::string_view path, std::uint32_t start, std::uint32_t end, FragmentKind kind,
              std::uint32_t tokens = 0) {
  Fragment f;
  f.id = fragment_id(path, start, end);
  f.kind = kind;
  f.content = make_shared_str("x");
  f.token_count = tokens;
  return f;
}

// A hunk header as the git layer lists one.
struct Hunk {
  std::shared_ptr<const std::string> path;
  std::uint32_t new_start = 0;
  std::uint32_t new_count = 0;
  std::uint32_t old_start = 0;
  std::uint32_t old_count = 0;
};

Hunk hunk(std::string_view path, std::uint32_t new_start, std::uint32_t new_count, std::uint32_t old_start = 1,
          std::uint32_t old_count = 1) {
  return Hunk{make_shared_str(std::string(path)), new_start, new_count, old_start, old_count};
}

FragmentIdSet fragments_for_hunks(const std::vector<Hunk>& hunks, const std::vector<Fragment>& fragments) {
  return vornask::fragments_for_hunks<Hunk>(hunks, fragments);
}

std::vector<std::string> shown(const FragmentIdSet& ids) {
  std::vector<std::string> out;
  for (auto& id : ids) out.push_back(id.display());
  std::sort(out.begin(), out.end());
  return out;
}

using Strings = std::vector<std::string>;

// A class with two methods, a blank gap between top-level functions, and
// chunk/signature fragments layered over the same lines.
std::vector<Fragment> sample() {
  return {
      frag("a.py", 1, 40, K::Class),          // class A
      frag("a.py", 5, 12, K::Function),       // A.m1
      frag("a.py", 14, 30, K::Function),      // A.m2
      frag("a.py", 1, 200, K::Chunk),         // window over everything
      frag("a.py", 50, 60, K::Function),      // top-level f
      frag("a.py", 50, 52, K::FunctionSignature),
      frag("a.py", 70, 80, K::Function),      // top-level g
      frag("b.py", 10, 20, K::Function),
  };
}

TEST(FragmentsForHunks, HunkRange) {
  const struct {
    std::uint32_t ns, nc, oc, start, end;
  } cases[] = {
      {10, 3, 1, 10, 12}, {10, 1, 0, 10, 10}, {7, 0, 2, 7, 7}, {0, 0, 3, 1, 1}, {0, 0, 0, 0, 0},
  };
  for (auto c : cases) {
    ChangedLineRange r = hunk_line_range("p", c.ns, c.nc, c.oc);
    EXPECT_EQ(r.start_line, c.start);
    EXPECT_EQ(r.end_line, c.end);
  }
}

TEST(FragmentsForHunks, PicksAndContainers) {
  const auto frags = sample();
  const struct {
    const char* name;
    std::vector<Hunk> hunks;
    Strings expected;
  } cases[] = {
      // Inside a method: the method, plus the class that encloses it.
      {"method", {hunk("a.py", 6, 2)}, {"a.py:1-40", "a.py:5-12"}},
      // Fine-grained beats the smaller signature and the chunk.
      {"fine first", {hunk("a.py", 51, 1)}, {"a.py:50-60"}},
      // Straddling two methods: the class is the one fragment enclosing it.
      {"straddle in class", {hunk("a.py", 11, 5)}, {"a.py:1-40"}},
      // Lines covered only by the chunk window: the chunk encloses.
      {"chunk only", {hunk("a.py", 100, 2)}, {"a.py:1-200"}},
      // A file without fragments adds nothing.
      {"no fragments", {hunk("c.py", 1, 5)}, {}},
      // Deletion at the top of a file stands for line 1: its next neighbour.
      {"top deletion", {hunk("b.py", 0, 0, 1, 3)}, {"b.py:10-20"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(fragments_for_hunks(c.hunks, frags)), c.expected) << c.name;
}

TEST(FragmentsForHunks, NeighboursWhenNothingTouches) {
  std::vector<Fragment> frags = {frag("m.py", 1, 10, K::Function), frag("m.py", 14, 20, K::Function),
                                 frag("m.py", 30, 40, K::Function)};
  EXPECT_EQ(shown(fragments_for_hunks({hunk("m.py", 12, 1)}, frags)), (Strings{"m.py:1-10", "m.py:14-20"}));
  // No single fragment encloses a hunk over two functions: both are picked.
  EXPECT_EQ(shown(fragments_for_hunks({hunk("m.py", 8, 8)}, frags)), (Strings{"m.py:1-10", "m.py:14-20"}));
  EXPECT_EQ(shown(fragments_for_hunks({hunk("m.py", 45, 2)}, frags)), (Strings{"m.py:30-40"}));
  EXPECT_EQ(shown(fragments_for_hunks({hunk("m.py", 0, 0, 1, 3)}, frags)), (Strings{"m.py:1-10"}));
  // A pure deletion after line 12 stands for line 12.
  EXPECT_EQ(shown(fragments_for_hunks({hunk("m.py", 12, 0, 13, 2)}, frags)), (Strings{"m.py:1-10", "m.py:14-20"}));
}

TEST(FragmentsForHunks, DuplicateRangesPickTheFirst) {
  Fragment a = frag("d.py", 1, 9, K::Function);
  a.symbol = "first";
  Fragment b = frag("d.py", 1, 9, K::Function);
  b.symbol = "second";
  Fragment c = frag("d.py", 1, 9, K::Property);  // same span, same id: ties go to input order
  auto picked = fragments_for_hunks({hunk("d.py", 3, 1)}, {a, b, c});
  EXPECT_EQ(shown(picked), (Strings{"d.py:1-9"}));
}

TEST(FragmentsForHunks, NestedContainersAreAllAdded) {
  std::vector<Fragment> frags = {frag("n.kt", 1, 100, K::Class), frag("n.kt", 10, 50, K::Class),
                                 frag("n.kt", 20, 30, K::Function), frag("n.kt", 60, 90, K::Interface),
                                 frag("n.kt", 1, 100, K::Module)};
  EXPECT_EQ(shown(fragments_for_hunks({hunk("n.kt", 25, 1)}, frags)),
            (Strings{"n.kt:1-100", "n.kt:10-50", "n.kt:20-30"}));
}

// The lookup answers a file's ranges by sorted searches; a scan of every
// fragment per range is the reference. Layered, nested and repeated spans of
// every kind, ranges inside, across, between and outside them: the picks
// must be the same ids, added in the same order (the set's order is what a
// run iterates).
FragmentIdSet scanned_line_ranges(const std::vector<ChangedLineRange>& ranges, const std::vector<Fragment>& fragments) {
  auto container = [](K k) { return k == K::Class || k == K::Struct || k == K::Interface; };
  auto finer = [](const Fragment& a, const Fragment& b) {
    if (is_coarse_kind(a.kind) != is_coarse_kind(b.kind)) return !is_coarse_kind(a.kind);
    const std::uint64_t sa = std::uint64_t(a.id.end_line()) - a.id.start_line();
    const std::uint64_t sb = std::uint64_t(b.id.end_line()) - b.id.start_line();
    return sa != sb ? sa < sb : a.id < b.id;
  };
  FragmentIdSet out;
  for (const ChangedLineRange& r : ranges) {
    const std::uint32_t hs = r.start_line, he = std::max(r.start_line, r.end_line);
    const Fragment* best = nullptr;
    for (const Fragment& f : fragments)
      if (f.id.path() == r.path && f.id.start_line() <= hs && f.id.end_line() >= he && (!best || finer(f, *best)))
        best = &f;
    if (best) {
      out.insert(best->id);
      continue;
    }
    bool met = false;
    for (const Fragment& f : fragments)
      if (f.id.path() == r.path && f.id.start_line() <= he && f.id.end_line() >= hs) {
        out.insert(f.id);
        met = true;
      }
    if (met) continue;
    const Fragment *before = nullptr, *after = nullptr;
    for (const Fragment& f : fragments) {
      if (f.id.path() != r.path) continue;
      if (f.id.end_line() < hs && (!before || std::pair(f.id.end_line(), f.id.start_line()) >=
                                                  std::pair(before->id.end_line(), before->id.start_line())))
        before = &f;
      if (f.id.start_line() > he && (!after || std::pair(f.id.start_line(), f.id.end_line()) <
                                                   std::pair(after->id.start_line(), after->id.end_line())))
        after = &f;
    }
    if (before) out.insert(before->id);
    if (after) out.insert(after->id);
  }
  StringMap<std::vector<const FragmentId*>> picked_by_path;
  for (const FragmentId& id : out) picked_by_path[id.path()].push_back(&id);
  std::vector<FragmentId> containers;
  for (const auto& [path, picked] : picked_by_path)
    for (const Fragment& c : fragments) {
      if (c.id.path() != path || !container(c.kind) || out.contains(c.id)) continue;
      for (const FragmentId* p : picked)
        if (p->start_line() >= c.id.start_line() && p->end_line() <= c.id.end_line()) {
          containers.push_back(c.id);
          break;
        }
    }
  for (const FragmentId& c : containers) out.insert(c);
  return out;
}

TEST(FragmentsForHunks, SortedLookupAgreesWithAScanOfEveryFragment) {
  const K kinds[] = {K::Class, K::Function, K::Chunk, K::FunctionSignature, K::Interface, K::Module, K::Struct};
  std::uint64_t state = 42;
  auto next = [&](std::uint32_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((state >> 33) % bound);
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<Fragment> frags;
    const std::uint32_t lines = 5 + next(120);
    const std::uint32_t count = next(40);
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t start = 1 + next(lines);
      const std::uint32_t end = start + next(round % 3 == 0 ? lines : 12);
      frags.push_back(frag(next(4) == 0 ? "b.py" : "a.py", start, end, kinds[next(std::size(kinds))]));
      if (next(8) == 0) frags.push_back(frags.back());  // the same id twice
    }
    std::vector<ChangedLineRange> ranges;
    const std::uint32_t hunks = 1 + next(12);
    for (std::uint32_t k = 0; k < hunks; ++k) {
      const std::uint32_t start = next(lines + 10);
      // End before start too: a range that names one line.
      const std::uint32_t end = next(6) == 0 ? start / 2 : start + next(15);
      ranges.push_back({next(5) == 0 ? "b.py" : next(9) == 0 ? "c.py" : "a.py", start, end});
    }
    const FragmentIdSet got = fragments_for_line_ranges(ranges, frags);
    const FragmentIdSet want = scanned_line_ranges(ranges, frags);
    EXPECT_EQ(std::vector<FragmentId>(got.begin(), got.end()), std::vector<FragmentId>(want.begin(), want.end()))
        << "round " << round;
  }
}

TEST(ScoredIterators, ScoredEntries) {
  FragmentIdMap<double> scores = {{fragment_id("a", 1, 2), 0.5}, {fragment_id("b", 1, 2), 0.25}};
  FragmentIdSet none;
  ScoredEntryIter all(scores, none);
  int n = 0;
  while (all.next_scored_entry()) ++n;
  EXPECT_EQ(n, 2);
  FragmentIdSet skip = {fragment_id("a", 1, 2)};
  ScoredEntryIter some(scores, skip);
  auto e = some.next_scored_entry();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, fragment_id("b", 1, 2));
  EXPECT_EQ(e->second, 0.25);
  EXPECT_FALSE(some.next_scored_entry());
}

TEST(ScoredIterators, FragmentIntervals) {
  std::vector<Fragment> frags = {frag("a", 1, 2, K::Function, 10), frag("b", 1, 2, K::Function, 0),
                                 frag("c", 1, 2, K::Function, 5), frag("d", 1, 2, K::Function, 5),
                                 frag("e", 1, 2, K::Function, 4)};
  FragmentIdMap<double> scores = {{frags[0].id, 2.0}, {frags[1].id, 1.0}, {frags[2].id, 0.0}, {frags[4].id, 1.0}};
  FragmentIdSet excluded = {frags[4].id};
  FragmentIntervalIter it(frags, excluded, scores, 0.1);
  auto first = it.next_fragment_interval();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.id, frags[0].id);
  EXPECT_DOUBLE_EQ(first->second, 2.0 * std::exp(-1.0));
  // b: no tokens; c: score 0; d: no score; e: excluded.
  EXPECT_FALSE(it.next_fragment_interval());
}

}  // namespace
}  // namespace vornask
