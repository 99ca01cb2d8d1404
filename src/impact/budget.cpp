#include "impact/budget.hpp"

#include <bit>
#include <cstddef>
#include <optional>

#include "impact/document.hpp"
#include "impact/markdown.hpp"
#include "lang/tokens.hpp"

namespace vornask {

namespace {

constexpr std::size_t kFileListKeep = 24;
constexpr std::size_t kLayoutKeep = 8;
constexpr std::size_t kUnanalysedKeep = 6;

template <class T>
bool cut_tail(std::vector<T>& list, std::size_t keep, std::uint64_t& omitted) {
  if (list.size() <= keep) return false;
  omitted += list.size() - keep;
  list.resize(keep);
  return true;
}

// IEEE 754 total order as a signed key: NaNs sort at their sign's end, so a
// NaN weight can neither win nor hide a weak caller unpredictably.
std::int64_t total_order_key(double x) {
  auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}


void count_removed_caller(ImpactReport& r, const ImpactCaller& c) {
  ++r.truncated;
  if (!is_candidate(c) && !c.tested_by && !c.registered_by) ++r.untested_omitted;
}

bool definition_is_empty(const ChangedSymbol& d) {
  return d.callers.empty() && !d.unresolved && d.compatible_callers == 0;
}

// The definition among those with `pred` callers whose last caller is the
// weakest; the earliest one on ties.
template <class Pred>
std::optional<std::size_t> weakest_definition(const ImpactReport& r, Pred pred) {
  std::optional<std::size_t> best;
  std::int64_t best_key = 0;
  for (std::size_t i = 0; i < r.changed.size(); ++i) {
    const auto& callers = r.changed[i].callers;
    if (!pred(callers.size())) continue;
    const std::int64_t key = total_order_key(callers.back().weight);
    if (!best || key < best_key) {
      best = i;
      best_key = key;
    }
  }
  return best;
}

// One item at a time, least informative first. False: nothing may go.
bool remove_one_item(ImpactReport& r) {
  for (auto& d : r.changed) {
    for (std::size_t i = d.callers.size(); i-- > 0;) {
      if (!is_candidate(d.callers[i])) continue;
      d.callers.erase(d.callers.begin() + static_cast<std::ptrdiff_t>(i));
      ++r.truncated;
      ++r.candidates_omitted;
      return true;
    }
  }
  if (!r.contracts.empty()) {
    r.contracts.pop_back();
    ++r.contracts_omitted;
    return true;
  }
  if (!r.stale_references.empty()) {
    r.stale_references.pop_back();
    ++r.stale_references_omitted;
    return true;
  }
  for (std::size_t i = r.changed.size(); i-- > 0;) {
    if (!definition_is_empty(r.changed[i])) continue;
    r.changed.erase(r.changed.begin() + static_cast<std::ptrdiff_t>(i));
    ++r.definitions_omitted;
    return true;
  }
  if (auto i = weakest_definition(r, [](std::size_t n) { return n >= 2; })) {
    auto& callers = r.changed[*i].callers;
    count_removed_caller(r, callers.back());
    callers.pop_back();
    return true;
  }
  if (auto i = weakest_definition(r, [](std::size_t n) { return n == 1; })) {
    // Its unresolved note says more than its one caller; keep both.
    if (r.changed[*i].unresolved) return false;
    count_removed_caller(r, r.changed[*i].callers.back());
    r.changed.erase(r.changed.begin() + static_cast<std::ptrdiff_t>(*i));
    ++r.definitions_omitted;
    return true;
  }
  return false;
}

// One trimming step. False: fitting stops.
bool trim_once(ImpactReport& r) {
  cut_tail(r.untracked_files, kFileListKeep, r.untracked_files_omitted);
  if (cut_tail(r.changed_files, kFileListKeep, r.changed_files_omitted)) return true;
  if (cut_tail(r.layout_only, kLayoutKeep, r.layout_only_omitted)) return true;
  if (cut_tail(r.unanalysed_files, kUnanalysedKeep, r.unanalysed_files_omitted)) return true;
  return remove_one_item(r);
}

}  // namespace

void fit_impact_to_budget(ImpactReport& r, std::uint32_t budget, const ImpactEstimator& estimate) {
  r.budget = budget;
  for (std::uint32_t tokens = estimate(r); tokens > budget; tokens = estimate(r))
    if (!trim_once(r)) break;
  r.empty = r.changed.empty() && r.contracts.empty() && r.stale_references.empty() && r.limits.empty() &&
            r.unanalysed_files.empty() && r.lockfile_changes.empty() && r.stale_references_omitted == 0 &&
            r.truncated == 0 && r.contracts_omitted == 0;
}

std::uint32_t impact_tokens_full(const ImpactReport& report) {
  return estimate_tokens(render_impact_markdown(report, true));
}

std::uint32_t impact_tokens_compact(const ImpactReport& report) {
  return estimate_tokens(render_impact_markdown(report, false));
}

std::uint32_t impact_tokens_json(const ImpactReport& report) {
  return estimate_tokens(serialize_impact_report(report));
}

}  // namespace vornask
