// The selection's last phases and the small helpers its phases share: the
// coherence pass (definitions reached through semantic edges) and the rescue
// pass (a small share of the budget for strong fragments of files that the
// selection does not cover yet).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/numbers.hpp"
#include "base/types.hpp"
#include "config/effective_config.hpp"

namespace vornask {

struct ProjectGraph;  // graph.hpp
using ScoreMap = std::unordered_map<FragmentId, double, FragmentIdHash>;

// Adds, under what is left of `budget`, the candidate definitions of symbols
// that the selection reaches through semantic edges.
void add_coherence(std::vector<Fragment>& selection, const std::vector<Fragment>& candidates,
                   const ProjectGraph* graph, const StringSet* scope_paths, std::uint32_t budget);

// Adds at most one strong fragment per file that has no selected fragment and
// is not a changed file, within the rescue share of `budget`.
void rescue_phase(std::vector<Fragment>& selection, const std::vector<Fragment>& fragments,
                  const FragmentIdSet& changed_ids, const ScoreMap& relevance, const StringSet* scope_paths,
                  std::uint32_t budget, const RescueParams& params = {});

// The tokens of every fragment in `list`.
std::uint64_t token_sum(const std::vector<Fragment>& list);

// A (path, line) key for tables of fragments by their first line.
struct PathLine {
  std::string_view path;
  std::uint32_t line;
  bool operator==(const PathLine&) const = default;
};
struct PathLineHash {
  std::size_t operator()(const PathLine& k) const noexcept {
    return StringHash{}(k.path) ^ (static_cast<std::size_t>(k.line) * 0x9E3779B97F4A7C15ULL);
  }
};

// total_order_key(a) < total_order_key(b).
bool total_less(double a, double b);
// The map's value for the id, 0 when absent (also for a null or empty map).
double score_of(const ScoreMap* map, const FragmentId& id);
// fraction x budget, clamped to the u32 range and truncated.
std::uint32_t budget_share(double fraction, std::uint32_t budget);
// Elapsed seconds with one decimal ("0.3"); a clock that went backwards counts 0.
std::string format_trace_seconds(std::chrono::steady_clock::duration elapsed);
// VORNASK_TRACE_BUILDERS is set (any value, also an empty or undecodable one).
bool selection_trace_enabled();
// "selection <phase>: <seconds>s" on standard error, in one write.
void trace_selection_phase(std::string_view phase, std::chrono::steady_clock::time_point since);

}  // namespace vornask
