// Prepare: from a range or a symbol query to the immutable prepared run
// (changes, parsed fragments, discovery, needs, the scored graph), which
// assemble may select from again and again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/types.hpp"
#include "config/effective_config.hpp"
#include "intake/change_class.hpp"
#include "pipeline/changes.hpp"
#include "rank/needs.hpp"
#include "rank/modes.hpp"
#include "rank/scoring.hpp"
#include "render/render.hpp"
#include "run/resource.hpp"
#include "select/select.hpp"

namespace vornask {

inline constexpr double kDefaultCoreBudgetFraction = SelectionFractions{}.core_budget_fraction;
inline constexpr std::uint64_t kDefaultTimeoutSecs = 300;

struct ChangeEntry {
  std::string path;  // root-relative
  ChangeClass change_class = ChangeClass::Unknown;
  std::string reason;
};

// The change set the run was prepared from, with what prepare made of it.
struct PreparedRun : ChangeSet {
  std::filesystem::path root;
  std::vector<Fragment> fragments;
  ScoredRun scoring;
  Needs needs;
  FragmentIdSet changed_ids;
  ExcerptMap excerpts;
  SeedWeights seed_weights;
  std::vector<ChangeEntry> change_entries;
  // Per-file hunks of the change's patch, in patch order, for changed files only.
  std::vector<DiffFileHunks> diff_files;
  StringMap<std::string> discovered_by;
  EffectiveConfig config;
  ProvenanceInput header;
  ScoringParams scoring_params{};
  std::optional<std::string> range_text;
  std::optional<std::string> staged_label;
  GovernorHandle governor;
  // The git timeout the run was prepared under; its later stages run under it too.
  std::uint64_t timeout_secs = 60;
  double parse_changed_ms = 0, universe_walk_ms = 0, discovery_ms = 0, parse_discovered_ms = 0, tokenization_ms = 0,
         graph_build_ms = 0, scoring_ms = 0;
  std::uint32_t header_overhead = 0;
};

enum class PrepareTargetKind : std::uint8_t { Range, Symbol };
struct PrepareTarget {
  PrepareTargetKind kind = PrepareTargetKind::Range;
  std::string text;
  // Cleared by a caller that reads the graph but not the scores.
  bool scores_read = true;
};

// Called once the change is known, before discovery, with a run that holds
// only the root, the range, the diff's files and renames, the commit count,
// the governor and the timeout: a caller starts there, beside the rest of
// the preparation, what needs no more than those.
using ChangeKnown = std::function<void(std::shared_ptr<const PreparedRun>)>;

Result<PreparedRun> prepare_run(const std::string& root_dir, const PrepareTarget& target,
                                const std::vector<std::string>& paths, double alpha, ScoringMode scoring_mode,
                                std::uint64_t timeout_secs, bool include_reverse_reference,
                                const ChangeKnown& change_known = {});

// Gives a finished run's memory back on a thread of its own: freeing the
// fragments, the graph and the tables of a large tree takes tens of
// milliseconds, and the caller has its answer by then. The governor, and
// with it the snapshot's batch reader, is released here, on the calling
// thread, as before. One release is in flight at a time, and prepare_run
// waits for it first, so two runs' memory never stand side by side.
void release_prepared_run(PreparedRun&& run);
// Returns once no release is in flight.
void wait_for_released_run();

// The token count of a text as every budget counts it.
std::uint32_t text_tokens(std::string_view text);

// The file stems of `paths` that can name a module in an import line.
std::vector<std::string> module_stem_keys(const std::vector<std::string>& paths);

// Milliseconds from a to b, never negative.
double ms_between(RunClock::time_point a, RunClock::time_point b);
std::vector<std::filesystem::path> as_paths(const std::vector<std::string>& paths);
// The change class of each changed file.
std::vector<ChangeEntry> classify_entries(const std::filesystem::path& root, const std::vector<std::string>& changed,
                                          const std::vector<ChangedHunk>& hunks,
                                          const std::vector<DiffFileHunks>& runs,
                                          const std::vector<Fragment>& fragments);

}  // namespace vornask
