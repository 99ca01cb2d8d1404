#include "base/core.hpp"

#include <cmath>
#include <tuple>


namespace vornask {

namespace {

bool is_container_kind(FragmentKind k) {
  return k == FragmentKind::Class || k == FragmentKind::Struct || k == FragmentKind::Interface;
}

// Enclosing-pick key: fine-grained first, then smaller span, then id order.
bool enclosing_less(const Fragment& a, const Fragment& b) {
  bool ca = is_coarse_kind(a.kind), cb = is_coarse_kind(b.kind);
  if (ca != cb) return !ca;
  std::uint64_t sa = std::uint64_t(a.id.end_line()) - a.id.start_line() + 1;
  std::uint64_t sb = std::uint64_t(b.id.end_line()) - b.id.start_line() + 1;
  if (sa != sb) return sa < sb;
  return a.id < b.id;
}

}  // namespace

ChangedLineRange hunk_line_range(std::string_view path, std::uint32_t new_start, std::uint32_t new_count,
                                 std::uint32_t old_count) {
  if (new_count > 0) {
    std::uint64_t end = std::uint64_t(new_start) + new_count - 1;
    return {path, new_start, static_cast<std::uint32_t>(std::min<std::uint64_t>(end, UINT32_MAX))};
  }
  std::uint32_t line = new_start == 0 && old_count != 0 ? 1 : new_start;
  return {path, line, line};
}

FragmentIdSet fragments_for_line_ranges(const std::vector<ChangedLineRange>& ranges,
                                        const std::vector<Fragment>& fragments) {
  StringMap<std::vector<std::size_t>> by_path;
  for (std::size_t i = 0; i < fragments.size(); ++i) by_path[fragments[i].id.path()].push_back(i);

  FragmentIdSet result;
  for (const ChangedLineRange& r : ranges) {
    auto it = by_path.find(r.path);
    if (it == by_path.end()) continue;
    const std::vector<std::size_t>& group = it->second;
    const std::uint32_t hs = r.start_line, he = std::max(r.start_line, r.end_line);

    const Fragment* best = nullptr;
    for (std::size_t i : group) {
      const Fragment& f = fragments[i];
      if (f.id.start_line() <= hs && f.id.end_line() >= he && (!best || enclosing_less(f, *best))) best = &f;
    }
    if (best) {
      result.insert(best->id);
      continue;
    }

    bool any_overlap = false;
    for (std::size_t i : group) {
      const Fragment& f = fragments[i];
      if (f.id.start_line() <= he && f.id.end_line() >= hs) {
        result.insert(f.id);
        any_overlap = true;
      }
    }
    if (any_overlap) continue;

    const Fragment* before = nullptr;
    const Fragment* after = nullptr;
    for (std::size_t i : group) {
      const Fragment& f = fragments[i];
      if (f.id.end_line() < hs) {
        // Largest (end, path, start); the last one wins a full tie.
        if (!before || std::forward_as_tuple(f.id.end_line(), f.id.path(), f.id.start_line()) >=
                           std::forward_as_tuple(before->id.end_line(), before->id.path(), before->id.start_line()))
          before = &f;
      }
      if (f.id.start_line() > he) {
        // Smallest (start, path, end); the first one wins a full tie.
        if (!after || std::forward_as_tuple(f.id.start_line(), f.id.path(), f.id.end_line()) <
                          std::forward_as_tuple(after->id.start_line(), after->id.path(), after->id.end_line()))
          after = &f;
      }
    }
    if (before) result.insert(before->id);
    if (after) result.insert(after->id);
  }

  // Containers: tested against the picks as they stand, added together.
  StringMap<std::vector<const FragmentId*>> picked_by_path;
  for (const FragmentId& id : result) picked_by_path[id.path()].push_back(&id);
  std::vector<FragmentId> containers;
  for (const auto& [path, picked] : picked_by_path) {
    auto it = by_path.find(path);
    if (it == by_path.end()) continue;
    for (std::size_t i : it->second) {
      const Fragment& c = fragments[i];
      if (!is_container_kind(c.kind) || result.contains(c.id)) continue;
      for (const FragmentId* p : picked) {
        if (p->start_line() >= c.id.start_line() && p->end_line() <= c.id.end_line()) {
          containers.push_back(c.id);
          break;
        }
      }
    }
  }
  for (auto& c : containers) result.insert(std::move(c));
  return result;
}

std::optional<std::pair<FragmentId, double>> ScoredEntryIter::next_scored_entry() {
  while (it_ != end_) {
    auto cur = it_++;
    if (!excluded_.empty() && excluded_.contains(cur->first)) continue;
    return std::pair<FragmentId, double>(cur->first, cur->second);
  }
  return std::nullopt;
}

std::optional<std::pair<Fragment, double>> FragmentIntervalIter::next_fragment_interval() {
  while (pos_ < fragments_.size()) {
    const Fragment& f = fragments_[pos_++];
    if (f.token_count == 0) continue;
    if (!excluded_.empty() && excluded_.contains(f.id)) continue;
    auto s = scores_.find(f.id);
    double score = s == scores_.end() ? 0.0 : s->second;
    double weight = score * std::exp(-beta_ * static_cast<double>(f.token_count));
    if (weight > 0.0) return std::pair<Fragment, double>(f, weight);
  }
  return std::nullopt;
}

}  // namespace vornask
