// Line ranges already taken per file, so that no selection phase admits a
// fragment whose lines overlap one that is already chosen from the same file;
// and the line spans of one file, searched for those that meet a range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/types.hpp"

namespace vornask {

struct IntervalIndex {
  // Ranges per path, sorted by (start, end); an equal pair may occur more than once.
  StringMap<std::vector<std::pair<std::uint32_t, std::uint32_t>>> by_path;
  FragmentIdSet ids;

  // Builds an index holding every fragment of the list.
  static IntervalIndex of(const std::vector<Fragment>& fragments);
};

void insert_fragment_id(IntervalIndex& index, const FragmentId& id);
bool interval_index_contains(const IntervalIndex& index, const FragmentId& id);
// True when some taken range of `path` starts at or before `end`, ends after
// `start` and is not exactly [start, end]. Touching a taken range's last line
// is free, touching its first line is not: callers rely on that asymmetry.
bool overlaps(const IntervalIndex& index, std::string_view path, std::uint32_t start, std::uint32_t end);
bool overlaps(const IntervalIndex& index, const FragmentId& id);
// True when a taken range of `path` other than [start, end] encloses it.
bool enclosed_by_other(const IntervalIndex& index, std::string_view path, std::uint32_t start, std::uint32_t end);
// Removes the id and one pair equal to its range; a missing pair is left alone.
void remove_fragment_id(IntervalIndex& index, const FragmentId& id);

// Line spans (start, end), numbered by their place in the list given, that
// answer which of them meet a line range in time that grows with the answer,
// not with the spans: a file edited in thousands of places asks once per edit.
class LineSpanIndex {
 public:
  explicit LineSpanIndex(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& spans);
  // Appends to `out`, ascending, the numbers of the spans with start <= last
  // and end >= first.
  void meeting(std::uint32_t first, std::uint32_t last, std::vector<std::uint32_t>& out) const;

 private:
  void descend(std::size_t node, std::size_t lo, std::size_t hi, std::size_t count, std::uint32_t first,
               std::vector<std::uint32_t>& out) const;

  std::vector<std::uint32_t> by_start_;  // span numbers, by start then number
  std::vector<std::uint32_t> starts_;    // their starts, ascending
  std::vector<std::uint32_t> ends_;      // their ends
  std::vector<std::uint32_t> max_end_;   // per tree node, the largest end of its run of by_start_
};

}  // namespace vornask
