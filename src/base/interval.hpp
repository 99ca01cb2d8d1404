// Line ranges already taken per file, so that no selection phase admits a
// fragment whose lines overlap one that is already chosen from the same file.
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

}  // namespace vornask
