// One analysis run from a repository and a diff range to a context document:
// prepare (changes, parses, discovery, scores), then assemble (selection and
// the documents), plus the direct road that renders every changed fragment.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "intake/change_class.hpp"
#include "edges/mod.hpp"
#include "config/effective_config.hpp"
#include "git/git.hpp"
#include "rank/graph.hpp"
#include "rank/ppr.hpp"
#include "render/render.hpp"
#include "rank/scoring.hpp"
#include "select/select.hpp"
#include "git/source.hpp"
#include "rank/needs.hpp"
#include "base/types.hpp"
#include "run/resource.hpp"

namespace vornask {

struct PreparedRun;

inline constexpr std::uint8_t kDefaultScoringMode = 1;
inline constexpr double kDefaultAlpha = 0.6;
inline constexpr double kDefaultTau = 0.05;
inline constexpr double kDefaultCoreBudgetFraction = 0.4;
inline constexpr std::uint64_t kDefaultTimeoutSecs = 300;


// The shortest decimal that reads back to the same double, never in exponent
// form: 1.0 -> "1", -1.0 -> "-1", NaN -> "NaN", infinities "inf" and "-inf".
std::string display_f64(double x);

// "tau must be a finite value >= 0, got <tau>" unless tau is finite and >= 0.
Result<void> check_tau(std::optional<double> tau);

struct ContextRequest {
  std::string root_dir;
  std::string diff_range;  // empty: no range
  std::optional<std::uint32_t> budget_tokens;
  double alpha = kDefaultAlpha;
  std::optional<double> tau;
  bool no_content = false;
  bool full = false;
  std::uint8_t scoring_mode = kDefaultScoringMode;
  std::uint64_t timeout_secs = kDefaultTimeoutSecs;
  std::vector<std::string> paths;
};

// The whole context road (prepare then assemble, or the direct road with `full`).
Result<RunResult> run_context(const ContextRequest& request);

// Prepare only; the prepared run is immutable and may be selected again.
Result<std::shared_ptr<const PreparedRun>> compute_scored_state(const std::string& root_dir,
                                                                const std::string& diff_range, double alpha,
                                                                std::uint8_t scoring_mode, std::uint64_t timeout_secs);

// Assemble again on a kept prepared run.
Result<RunResult> reselect(const PreparedRun& run, std::optional<std::uint32_t> budget_tokens,
                           std::optional<double> tau, bool no_content);

struct RawDiff {
  std::string text;
  std::uint64_t redactions = 0;
  std::vector<std::string> kinds;
};
// The range's patch without lockfile, secret and withheld sections, redacted.
Result<RawDiff> raw_diff_text(const std::string& root_dir, const std::string& diff_range, std::uint64_t timeout_secs,
                              const std::vector<std::string>& paths);

// For a duration spec the commit it resolves to ("" for none); otherwise the
// range text unchanged.
Result<std::string> resolve_diff_range_text(const std::string& root_dir, const std::string& diff_range);

// Which of `rel_paths` the engine withholds (secret by name or ignored).
std::vector<std::string> withheld_paths_of(const std::string& root_dir, const std::vector<std::string>& rel_paths);

// The language name detected from a file name, if any.
std::optional<std::string> language_for_file_name(const std::string& path);

// The symbol names of the innermost fragments that the working tree's changes
// against HEAD touch; sorted, unique; empty on any failure.
std::vector<std::string> changed_symbols_since_head(const std::string& root);

// ---------------------------------------------------------------------------
// Change collection

// One of the 21 lockfile names, byte for byte.
bool is_lockfile(std::string_view path);

struct ChangeSet {
  std::vector<ChangedHunk> hunks;
  std::string diff_text;
  std::vector<std::string> changed_files;
  std::vector<std::string> untracked_files;
  std::vector<std::string> deleted_files;
  std::vector<RenamePair> renamed_files;
  std::vector<std::string> lockfile_changes;
  std::vector<std::string> ignored_changes;
  std::vector<std::string> source_revisions;
  std::vector<std::string> commit_messages;
  std::optional<std::string> commit_message;
  std::optional<std::string> head_revision;
  std::optional<std::string> base_label;
  std::uint64_t policy_excluded_count = 0;
  std::optional<std::uint64_t> commit_count;
  double pre_phase_ms = 0.0;
};

struct NoHunkChanges {
  std::vector<std::string> changed_files;
  std::vector<std::string> untracked_files;
  std::vector<std::string> lockfile_changes;
  std::vector<std::string> ignored_changes;
  std::uint64_t policy_excluded_count = 0;
};

struct Changes {
  std::optional<ChangeSet> full;  // set: hunks remain
  NoHunkChanges none;             // used when `full` is empty
};

using RunClock = std::chrono::steady_clock;

Result<Changes> collect_changes(const std::filesystem::path& root, const std::optional<std::string>& base,
                                bool staged, const std::optional<std::string>& staged_label,
                                const std::vector<std::string>& filters, bool include_untracked,
                                const GovernorHandle& governor, RunClock::time_point start);

struct HunksAndUntracked {
  std::vector<ChangedHunk> hunks;
  std::vector<std::string> untracked;
};
Result<HunksAndUntracked> changed_and_untracked_files(const std::filesystem::path& root,
                                                      const std::optional<std::string>& base,
                                                      const std::vector<std::string>& filters, bool include_untracked,
                                                      const GovernorHandle& governor);

struct DeletedAndRenamed {
  std::vector<std::string> deleted;
  std::vector<RenamePair> renamed;
};
Result<DeletedAndRenamed> deleted_paths(const std::filesystem::path& root, const std::optional<std::string>& base,
                                        const std::vector<std::string>& filters, const GovernorHandle& governor);

// The first line that is not empty after trimming, trimmed.
std::optional<std::string> first_nonempty_line(std::string_view text);

// ---------------------------------------------------------------------------
// Symbol queries

struct SymbolQuery {
  std::optional<std::string> path;
  std::vector<std::string> segments;
  std::string qualified;
  std::string name;
  std::optional<std::string> owner;
};
// Malformed queries fail with a SymbolQueryError whose `malformed` is set.
Result<SymbolQuery> parse_symbol_query(const std::string& query);


// ---------------------------------------------------------------------------
// The prepared run and the stages

struct ChangeEntry {
  std::string path;  // root-relative
  std::uint8_t change_class = 1;
  std::string reason;
};

struct PreparedRun {
  std::filesystem::path root;
  std::vector<Fragment> fragments;
  ScoredRun scoring;
  Needs needs;
  FragmentIdSet changed_ids;
  ExcerptMap excerpts;
  SeedWeights seed_weights;
  std::vector<std::string> changed_files;
  std::vector<std::string> untracked_files;
  std::vector<std::string> deleted_files;
  std::vector<RenamePair> renamed_files;
  std::vector<std::string> lockfile_changes;
  std::vector<std::string> ignored_changes;
  std::uint64_t policy_excluded_count = 0;
  std::vector<std::string> source_revisions;
  std::vector<std::string> commit_messages;
  std::optional<std::string> commit_message;
  std::optional<std::uint64_t> commit_count;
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
  double pre_phase_ms = 0, parse_changed_ms = 0, universe_walk_ms = 0, discovery_ms = 0, parse_discovered_ms = 0,
         tokenization_ms = 0, graph_build_ms = 0, scoring_ms = 0;
  std::uint32_t header_overhead = 0;
};

enum class PrepareTargetKind : std::uint8_t { Range, Symbol };
struct PrepareTarget {
  PrepareTargetKind kind = PrepareTargetKind::Range;
  std::string text;
};

Result<PreparedRun> prepare_run(const std::string& root_dir, const PrepareTarget& target,
                                const std::vector<std::string>& paths, double alpha, std::uint8_t scoring_mode,
                                std::uint64_t timeout_secs, bool include_reverse_reference);

struct ScoredSelection {
  std::vector<Fragment> fragments;
  std::vector<LimitReason> limit_reasons;
  std::vector<std::string> commit_messages;
  std::optional<std::uint32_t> requested_budget;
  FragmentIdSet core_ids;
  std::uint64_t greedy_iters = 0;
  double stopping_certificate = 0.0;
  double elapsed_ms = 0.0;
  double tau = 0.0;
  std::uint32_t budget_tokens = 0;
  std::uint32_t fragment_budget = 0;
  bool file_admission = false;
};

ScoredSelection score_and_select(const PreparedRun& run, std::optional<std::uint32_t> budget,
                                 std::optional<double> tau);
RunResult assemble_context(const PreparedRun& run, std::optional<std::uint32_t> budget, std::optional<double> tau,
                           bool no_content);
RunResult assemble_empty_context(const PreparedRun& run);

// Root-relative paths of changed files that are the path of no fragment.
StringSet changed_files_without_fragments(const std::filesystem::path& root, const std::vector<std::string>& changed,
                                          const std::vector<Fragment>& fragments);

// The file stems of `paths` that can name a module in an import line.
std::vector<std::string> module_stem_keys(const std::vector<std::string>& paths);

struct RelevanceContext {
  std::string root;
  std::vector<std::string> names;
  StringSet paths;
  std::shared_ptr<SourceSnapshot> source;
};
RelevanceContext document_file_lists(const PreparedRun& run, const std::vector<Fragment>& selected);
bool file_imports_name(const RelevanceContext& context, std::string_view path);

// The token count of a text as every budget counts it.
std::uint32_t text_tokens(std::string_view text);

// Seeds of a symbol query: its definitions as synthetic added hunks.
Result<ChangeSet> resolve_symbol_seeds(const std::filesystem::path& root, const std::vector<std::string>& filters,
                                       const std::string& query, RunClock::time_point start,
                                       const GovernorHandle& governor);

}  // namespace vornask
