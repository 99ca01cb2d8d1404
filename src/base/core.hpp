// From changed lines to the fragments that stand for them, and two small
// iterators over fragment-keyed score maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/types.hpp"

namespace vornask {

// A changed-line range on the new side of one file, lines inclusive.
struct ChangedLineRange {
  std::string_view path;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
};

// The new-side line range a hunk stands for: s..s+n-1 for n > 0; the single
// line s for a pure removal, line 1 when a removal at the top gives s = 0.
ChangedLineRange hunk_line_range(std::string_view path, std::uint32_t new_start, std::uint32_t new_count,
                                 std::uint32_t old_count);

// The picked fragments for each range: the innermost fine-grained fragment
// enclosing it, else all it overlaps, else its nearest neighbours; then the
// classes, structs and interfaces enclosing what was picked.
FragmentIdSet fragments_for_line_ranges(const std::vector<ChangedLineRange>& ranges,
                                        const std::vector<Fragment>& fragments);
// The same for hunk headers (anything with a shared `path` and the new and old
// counts, such as the git layer's ChangedHunk); hunks without a path are skipped.
template <class Hunk>
FragmentIdSet fragments_for_hunks(const std::vector<Hunk>& hunks, const std::vector<Fragment>& fragments) {
  std::vector<ChangedLineRange> ranges;
  ranges.reserve(hunks.size());
  for (const Hunk& h : hunks) {
    if (!h.path) continue;
    ranges.push_back(hunk_line_range(*h.path, h.new_start, h.new_count, h.old_count));
  }
  return fragments_for_line_ranges(ranges, fragments);
}

// Yields the entries of a score map whose id is not excluded.
class ScoredEntryIter {
 public:
  ScoredEntryIter(const FragmentIdMap<double>& scores, const FragmentIdSet& excluded)
      : it_(scores.begin()), end_(scores.end()), excluded_(excluded) {}
  std::optional<std::pair<FragmentId, double>> next_scored_entry();

 private:
  FragmentIdMap<double>::const_iterator it_;
  FragmentIdMap<double>::const_iterator end_;
  const FragmentIdSet& excluded_;
};

// Yields (fragment copy, score * exp(-beta * token_count)) for fragments not
// excluded, with a token count and a positive weight.
class FragmentIntervalIter {
 public:
  FragmentIntervalIter(const std::vector<Fragment>& fragments, const FragmentIdSet& excluded,
                       const FragmentIdMap<double>& scores, double beta)
      : fragments_(fragments), excluded_(excluded), scores_(scores), beta_(beta) {}
  std::optional<std::pair<Fragment, double>> next_fragment_interval();

 private:
  const std::vector<Fragment>& fragments_;
  const FragmentIdSet& excluded_;
  const FragmentIdMap<double>& scores_;
  double beta_;
  std::size_t pos_ = 0;
};

}  // namespace vornask
