#include "base/core.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <tuple>

#include "base/interval.hpp"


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

  // Each file's ranges are answered together, by sorted searches over its
  // fragments rather than a scan of them per range; the picks then go into
  // the set range by range, in the order a scan per range would add them.
  StringMap<std::vector<std::size_t>> ranges_by_path;
  for (std::size_t r = 0; r < ranges.size(); ++r)
    if (by_path.contains(ranges[r].path)) ranges_by_path[std::string(ranges[r].path)].push_back(r);
  std::vector<std::vector<const FragmentId*>> picks(ranges.size());
  std::vector<std::uint32_t> met;
  for (const auto& [path, range_list] : ranges_by_path) {
    const std::vector<std::size_t>& group = by_path.find(path)->second;
    const std::size_t n = group.size();
    auto frag = [&](std::uint32_t k) -> const Fragment& { return fragments[group[k]]; };
    auto hs_of = [&](std::size_t r) { return ranges[r].start_line; };
    auto he_of = [&](std::size_t r) { return std::max(ranges[r].start_line, ranges[r].end_line); };

    // The innermost enclosing fragment: ranges by their first line, the
    // fragments starting at or before it entered into a tree over ends that
    // keeps, for every end from some rank up, the best of them; the first in
    // file order wins a tie, as a scan would keep it.
    constexpr std::uint32_t kNone = UINT32_MAX;
    auto better = [&](std::uint32_t a, std::uint32_t b) {
      if (a == kNone) return b;
      if (b == kNone) return a;
      if (enclosing_less(frag(a), frag(b))) return a;
      if (enclosing_less(frag(b), frag(a))) return b;
      return std::min(a, b);
    };
    std::vector<std::uint32_t> ends(n);
    for (std::uint32_t k = 0; k < n; ++k) ends[k] = frag(k).id.end_line();
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    // Fenwick tree over end ranks reversed: a prefix there is a run of ends
    // from the largest down.
    std::vector<std::uint32_t> tree(ends.size() + 1, kNone);
    auto end_rank_from_top = [&](std::uint32_t end) {
      // 1-based place of `end` counted from the largest end.
      return ends.size() - static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end(), end) - ends.begin());
    };
    std::vector<std::uint32_t> by_start(n);
    for (std::uint32_t k = 0; k < n; ++k) by_start[k] = k;
    std::stable_sort(by_start.begin(), by_start.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return frag(a).id.start_line() < frag(b).id.start_line(); });
    // Places in range_list, by first line.
    std::vector<std::size_t> by_first(range_list.size());
    for (std::size_t j = 0; j < by_first.size(); ++j) by_first[j] = j;
    std::stable_sort(by_first.begin(), by_first.end(),
                     [&](std::size_t a, std::size_t b) { return hs_of(range_list[a]) < hs_of(range_list[b]); });
    std::vector<std::uint32_t> best_of_range(range_list.size(), kNone);
    std::size_t entered = 0;
    for (std::size_t j : by_first) {
      const std::uint32_t hs = hs_of(range_list[j]), he = he_of(range_list[j]);
      for (; entered < n && frag(by_start[entered]).id.start_line() <= hs; ++entered) {
        const std::uint32_t k = by_start[entered];
        for (std::size_t i = end_rank_from_top(frag(k).id.end_line()); i <= ends.size(); i += i & (~i + 1))
          tree[i] = better(tree[i], k);
      }
      // Ends at or after he: the ranks from the top down to he's.
      const std::size_t top = static_cast<std::size_t>(ends.end() - std::lower_bound(ends.begin(), ends.end(), he));
      std::uint32_t found = kNone;
      for (std::size_t i = top; i > 0; i -= i & (~i + 1)) found = better(found, tree[i]);
      best_of_range[j] = found;
    }

    std::optional<LineSpanIndex> spans;
    std::vector<std::uint32_t> by_end_then_start;  // for the nearest before
    for (std::size_t j = 0; j < range_list.size(); ++j) {
      const std::size_t r = range_list[j];
      const std::uint32_t hs = hs_of(r), he = he_of(r);
      if (const std::uint32_t b = best_of_range[j]; b != kNone) {
        picks[r].push_back(&frag(b).id);
        continue;
      }
      if (!spans) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> lines(n);
        for (std::uint32_t k = 0; k < n; ++k) lines[k] = {frag(k).id.start_line(), frag(k).id.end_line()};
        spans.emplace(lines);
        by_end_then_start.resize(n);
        for (std::uint32_t k = 0; k < n; ++k) by_end_then_start[k] = k;
        std::sort(by_end_then_start.begin(), by_end_then_start.end(), [&](std::uint32_t a, std::uint32_t b) {
          return std::tuple(frag(a).id.end_line(), frag(a).id.start_line(), a) <
                 std::tuple(frag(b).id.end_line(), frag(b).id.start_line(), b);
        });
      }
      met.clear();
      spans->meeting(hs, he, met);
      if (!met.empty()) {
        for (std::uint32_t k : met) picks[r].push_back(&frag(k).id);
        continue;
      }
      // Nearest neighbours: the largest (end, start) before, the last in file
      // order on a full tie; the smallest (start, end) after, the first.
      auto before = std::partition_point(by_end_then_start.begin(), by_end_then_start.end(),
                                         [&](std::uint32_t k) { return frag(k).id.end_line() < hs; });
      if (before != by_end_then_start.begin()) picks[r].push_back(&frag(*std::prev(before)).id);
      auto after = std::partition_point(by_start.begin(), by_start.end(),
                                        [&](std::uint32_t k) { return frag(k).id.start_line() <= he; });
      const std::uint32_t* first_after = nullptr;
      for (auto it = after; it != by_start.end() && frag(*it).id.start_line() == frag(*after).id.start_line(); ++it)
        if (!first_after || std::pair(frag(*it).id.end_line(), *it) < std::pair(frag(*first_after).id.end_line(), *first_after))
          first_after = &*it;
      if (first_after) picks[r].push_back(&frag(*first_after).id);
    }
  }
  FragmentIdSet result;
  for (const auto& list : picks)
    for (const FragmentId* id : list) result.insert(*id);

  // Containers: tested against the picks as they stand, added together.
  StringMap<std::vector<const FragmentId*>> picked_by_path;
  for (const FragmentId& id : result) picked_by_path[id.path()].push_back(&id);
  std::vector<FragmentId> containers;
  for (auto& [path, picked] : picked_by_path) {
    auto it = by_path.find(path);
    if (it == by_path.end()) continue;
    // A container holds a pick when some pick starting at or after it ends
    // at or before it: the picks by start, with the earliest end from each on.
    std::sort(picked.begin(), picked.end(),
              [](const FragmentId* a, const FragmentId* b) { return a->start_line() < b->start_line(); });
    std::vector<std::uint32_t> min_end(picked.size() + 1, UINT32_MAX);
    for (std::size_t k = picked.size(); k-- > 0;) min_end[k] = std::min(min_end[k + 1], picked[k]->end_line());
    for (std::size_t i : it->second) {
      const Fragment& c = fragments[i];
      if (!is_container_kind(c.kind) || result.contains(c.id)) continue;
      auto from = std::partition_point(picked.begin(), picked.end(),
                                       [&](const FragmentId* p) { return p->start_line() < c.id.start_line(); });
      if (from != picked.end() && min_end[static_cast<std::size_t>(from - picked.begin())] <= c.id.end_line())
        containers.push_back(c.id);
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
