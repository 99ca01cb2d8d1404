// The locate run: the context pipeline's prepare and selection, rendered as
// the compact "vornask.locate.v1" document of ranked locations.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/effective_config.hpp"
#include "base/error.hpp"
#include "run/resource.hpp"
#include "render/render.hpp"
#include "lang/sanitize.hpp"
#include "rank/modes.hpp"

namespace vornask {

struct PreparedRun;
struct ScoredSelection;

struct LocateRequest {
  std::string root_dir;
  std::string diff_range;  // empty: no range
  std::optional<std::uint32_t> budget_tokens;
  double alpha = kDefaultAlpha;
  std::optional<double> tau;
  ScoringMode scoring_mode = kDefaultScoringMode;
  std::uint64_t timeout_secs = 300;
  std::vector<std::string> paths;
};

// Where one locate run's time went, in milliseconds; measured for the
// benchmarks, never written. `prepare` is the shared preparation whole,
// `selection` the budgeted selection, `items` the document's items and
// coverage, `text` the budget's trim and the written text.
struct LocateStages {
  double prepare = 0, selection = 0, items = 0, text = 0;
};

// The compact JSON text of the locate document.
Result<std::string> run_locate(const LocateRequest& request, LocateStages* stages = nullptr);

struct LocateSummary {
  std::uint64_t files = 0, changed = 0, context = 0, tests = 0;
};

struct LocateDocument {
  std::optional<ProvenanceHeader> provenance;
  std::string name;
  std::vector<std::string> commit_messages;
  std::vector<std::string> changed_files;
  std::vector<std::string> deleted_files;
  std::vector<std::pair<std::string, std::string>> renamed_files;
  std::vector<std::string> lockfile_changes;
  std::vector<std::string> ignored_changes;
  std::vector<LocateItem> items;
  LocateCoverage coverage;
  std::vector<OverflowItem> overflow;
  std::optional<std::string> commit_message;
  std::optional<Redactions> redactions;
  std::string schema = "vornask.locate.v1";
  std::uint64_t commit_count = 0;
  std::uint64_t policy_excluded_count = 0;
  LocateSummary summary;
  std::uint64_t item_count = 0;
  std::uint64_t overflow_count = 0;
  std::uint32_t budget_tokens = 0;
};

LocateSummary locate_summary(const std::vector<LocateItem>& items);
bool locate_coverage_is_empty(const LocateCoverage& coverage);
// The document as an ordered object; `with_overflow` false leaves "overflow" out.
nlohmann::ordered_json locate_document_json(const LocateDocument& doc, bool with_overflow = true);
std::string locate_document_text(const LocateDocument& doc);
std::uint32_t locate_document_tokens(const LocateDocument& doc);
// Drops the last roleless items (then repeated-path changed ones) until the
// document fits its budget.
void trim_locate_to_budget(LocateDocument& doc);

LocateDocument select_locate_items(const PreparedRun& run, const ScoredSelection& selection);

}  // namespace vornask
