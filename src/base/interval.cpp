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

}  // namespace vornask
