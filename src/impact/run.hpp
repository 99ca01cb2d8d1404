// The state of one impact run while its report is built: the prepared run,
// the shared indexes, what the definition phases found, and the report the
// phases fill. Private to the impact library.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "impact/impact.hpp"
#include "impact/indexes.hpp"

namespace vornask {

class ResourceGovernor;

struct Revisions {
  // The side of the change that callers of removed code are looked up in.
  std::optional<std::string> old_revision;
  // Base and head for commit counts; only for ranges of two or more commits.
  std::optional<std::pair<std::string, std::string>> commit_pair;
};

struct ImpactRun {
  const PreparedRun& prepared;
  ResourceGovernor& governor;
  // The range the phases work with: the one prepare resolved, else the
  // caller's.
  std::optional<std::string> range;
  std::optional<std::string> symbol;
  ImpactClock::time_point deadline;

  RunIndexes indexes;
  std::vector<const Fragment*> changed_definitions;
  Revisions revisions;
  std::vector<const Fragment*> targets;
  ImpactReport report;

  bool symbol_run() const { return symbol.has_value(); }
};

// The phases, in the order build_impact_report runs them. Each loop over
// work items polls the governor before every item and ends once it stops.
void find_changed_definitions(ImpactRun& run);
void resolve_revisions(ImpactRun& run);
void select_targets(ImpactRun& run);
void analyse_target(ImpactRun& run, const Fragment& target);
void append_removed_definitions(ImpactRun& run);
void add_schema_contracts(ImpactRun& run);
void order_and_cap_contracts(ImpactRun& run);
void find_stale_references(ImpactRun& run);
void list_unanalysed_files(ImpactRun& run);

// Most callers first, then most commits, then path and line text bytes.
void sort_changed_definitions(std::vector<ChangedSymbol>& changed);

}  // namespace vornask
