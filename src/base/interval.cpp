/*
 * Keeps line ranges in two forms. IntervalIndex pairs a set of ids with a sorted range list per
 * path; inserting and removing touch both, and the overlap and enclosure queries cut that list by
 * start, then scan the rest for a fitting end. LineSpanIndex is built once from a span list and
 * answers from a tree of largest ends.
 */
#include "base/interval.hpp"

#include <algorithm>

namespace vornask {

namespace {

using Pair = std::pair<std::uint32_t, std::uint32_t>;

const std::vector<Pair>* ranges_of(const IntervalIndex& index, std::string_view path) {
  auto it = index.by_path.find(path);
  return it == index.by_path.end() ? nullptr : &it->second;
}

}  // namespace

IntervalIndex IntervalIndex::of(const std::vector<Fragment>& fragments) {
  IntervalIndex index;
  for (const auto& f : fragments) insert_fragment_id(index, f.id);
  return index;
}

void insert_fragment_id(IntervalIndex& index, const FragmentId& id) {
  index.ids.insert(id);
  auto it = index.by_path.find(id.path());
  if (it == index.by_path.end()) it = index.by_path.emplace(id.path(), std::vector<Pair>{}).first;
  auto& list = it->second;
  Pair p{id.start_line(), id.end_line()};
  // Inserting at the upper bound keeps the list sorted by (start, end), which the binary searches
  // in the queries and in removal depend on.
  list.insert(std::upper_bound(list.begin(), list.end(), p), p);
}

bool interval_index_contains(const IntervalIndex& index, const FragmentId& id) {
  if (index.ids.empty()) return false;
  return index.ids.contains(id);
}

bool overlaps(const IntervalIndex& index, std::string_view path, std::uint32_t start, std::uint32_t end) {
  const auto* list = ranges_of(index, path);
  if (list == nullptr) return false;
  auto k = std::partition_point(list->begin(), list->end(), [&](const Pair& p) { return p.first <= end; });
  for (auto it = list->begin(); it != k; ++it) {
    // With 5-10 taken, a query for 10-12 is free because 10 > 10 fails, while 1-5 overlaps because
    // 10 > 1.
    if (it->second > start && (it->first != start || it->second != end)) return true;
  }
  return false;
}

bool overlaps(const IntervalIndex& index, const FragmentId& id) {
  return overlaps(index, id.path(), id.start_line(), id.end_line());
}

bool enclosed_by_other(const IntervalIndex& index, std::string_view path, std::uint32_t start, std::uint32_t end) {
  const auto* list = ranges_of(index, path);
  if (list == nullptr) return false;
  // An enclosing range starts no later than `start`, so only this prefix can hold one; its ends
  // are in no useful order and need the scan.
  auto k = std::partition_point(list->begin(), list->end(), [&](const Pair& p) { return p.first <= start; });
  for (auto it = list->begin(); it != k; ++it) {
    if (it->second >= end && (it->first != start || it->second != end)) return true;
  }
  return false;
}

void remove_fragment_id(IntervalIndex& index, const FragmentId& id) {
  index.ids.erase(id);
  auto it = index.by_path.find(id.path());
  if (it == index.by_path.end()) return;
  auto& list = it->second;
  Pair p{id.start_line(), id.end_line()};
  auto pos = std::lower_bound(list.begin(), list.end(), p);
  if (pos != list.end() && *pos == p) list.erase(pos);
}

LineSpanIndex::LineSpanIndex(const std::vector<Pair>& spans) {
  by_start_.resize(spans.size());
  for (std::uint32_t i = 0; i < by_start_.size(); ++i) by_start_[i] = i;
  // Sorting numbers instead of spans keeps each span's place in the caller's list, which is what
  // meeting reports.
  std::stable_sort(by_start_.begin(), by_start_.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return spans[a].first < spans[b].first; });
  starts_.reserve(spans.size());
  ends_.reserve(spans.size());
  for (std::uint32_t i : by_start_) {
    starts_.push_back(spans[i].first);
    ends_.push_back(spans[i].second);
  }
  // A tree over the runs of by_start_, node 1 the whole list, children 2n and
  // 2n + 1, so a query leaves every run whose largest end is too early.
  if (spans.empty()) return;
  // Halving the runs keeps node numbers below four times the span count.
  max_end_.assign(4 * spans.size(), 0);
  struct Frame {
    std::size_t node, lo, hi;
    bool filled;
  };
  std::vector<Frame> stack{{1, 0, spans.size(), false}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (f.hi - f.lo == 1) {
      max_end_[f.node] = ends_[f.lo];
    } else if (f.filled) {
      max_end_[f.node] = std::max(max_end_[2 * f.node], max_end_[2 * f.node + 1]);
    } else {
      const std::size_t mid = f.lo + (f.hi - f.lo) / 2;
      // The parent goes back under its children, so both are filled before it takes their maximum.
      // Three spans give node 2 for the first, and node 3 over leaves 6 and 7.
      stack.push_back({f.node, f.lo, f.hi, true});
      stack.push_back({2 * f.node, f.lo, mid, false});
      stack.push_back({2 * f.node + 1, mid, f.hi, false});
    }
  }
}

void LineSpanIndex::descend(std::size_t node, std::size_t lo, std::size_t hi, std::size_t count, std::uint32_t first,
                            std::vector<std::uint32_t>& out) const {
  // Depth is the log of the span count: recursion is safe here.
  if (lo >= count || max_end_[node] < first) return;
  // A leaf that gets here meets the range: its place below `count` bounds its start, and its own
  // end is at least `first`.
  if (hi - lo == 1) {
    out.push_back(by_start_[lo]);
    return;
  }
  const std::size_t mid = lo + (hi - lo) / 2;
  descend(2 * node, lo, mid, count, first, out);
  descend(2 * node + 1, mid, hi, count, first, out);
}

void LineSpanIndex::meeting(std::uint32_t first, std::uint32_t last, std::vector<std::uint32_t>& out) const {
  if (by_start_.empty()) return;
  // Spans from `count` on start after `last`: starts 1, 4, 9 with `last` 4 give 2.
  const std::size_t count = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), last) - starts_.begin());
  const std::size_t from = out.size();
  descend(1, 0, by_start_.size(), count, first, out);
  // The descent finds spans in start order, so they are sorted by number here, leaving what the
  // caller already had in `out` untouched.
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
}

}  // namespace vornask
