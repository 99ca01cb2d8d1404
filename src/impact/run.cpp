#include "impact/run.hpp"

#include "lang/sanitize.hpp"


#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

#include "base/text.hpp"
#include "git/git.hpp"
#include "pipeline/pipeline.hpp"
#include "run/resource.hpp"

namespace vornask {

namespace {

// The report's name: the repository folder's own name.
std::string repository_name(const std::filesystem::path& root) {
  std::string name = root.filename().string();
  if (name.empty()) name = root.string();
  return is_valid_utf8(name) ? name : utf8_lossy(name);
}

std::vector<std::string> relative_list(const PreparedRun& run, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(run_relative_path(run, p));
  return out;
}

void assemble_report(ImpactRun& run, const std::optional<std::string>& range,
                     const std::optional<std::string>& symbol) {
  const PreparedRun& p = run.prepared;
  ImpactReport& r = run.report;

  const std::vector<std::string> changed = relative_list(p, p.changed_files);
  StringSet changed_set(changed.begin(), changed.end());
  // Only the limits of the files this change is about count against it.
  LimitReport limits = limited_files_report(run.governor, {}, [&](std::string_view path) {
    return changed_set.contains(path);
  });
  r.limits = std::move(limits.limit_reasons);
  // Definitions cut for the fragment cap are still found by their owners.
  std::erase(r.limits, LimitReason::FragmentLimit);

  r.name = repository_name(p.root);
  r.range = range;
  r.index_tree = p.staged_label;
  r.symbol = symbol;

  const std::vector<std::string> untracked = relative_list(p, p.untracked_files);
  StringSet untracked_set(untracked.begin(), untracked.end());
  for (const auto& path : changed) (untracked_set.contains(path) ? r.untracked_files : r.changed_files).push_back(path);
  r.deleted_files = relative_list(p, p.deleted_files);
  r.lockfile_changes = relative_list(p, p.lockfile_changes);
  r.commit_count = p.commit_count.value_or(0);
  r.withheld_files = p.policy_excluded_count + governor_names(run.governor).size();
  r.tests_known = run.indexes.tests_known();

  r.empty = r.changed.empty() && r.contracts.empty() && r.limits.empty() && r.stale_references.empty() &&
            r.unanalysed_files.empty() && r.lockfile_changes.empty();
  r.truncated = r.changed_files_omitted = r.untracked_files_omitted = r.layout_only_omitted = 0;
  r.unanalysed_files_omitted = r.candidates_omitted = r.definitions_omitted = r.untested_omitted = 0;
  r.deleted_files_omitted = r.untested_unlisted_omitted = r.untested_called_in_diff_omitted = 0;
  r.lockfile_changes_omitted = 0;
  r.budget = DEFAULT_IMPACT_BUDGET;
}

}  // namespace

void sort_changed_definitions(std::vector<ChangedSymbol>& changed) {
  std::stable_sort(changed.begin(), changed.end(), [](const ChangedSymbol& a, const ChangedSymbol& b) {
    if (a.callers.size() != b.callers.size()) return a.callers.size() > b.callers.size();
    if (a.commits != b.commits) return a.commits > b.commits;
    if (a.path != b.path) return a.path < b.path;
    return a.lines < b.lines;
  });
}

ImpactClock::time_point impact_deadline(std::uint64_t timeout_secs) {
  // The governor's rule: a timeout the clock cannot hold is no deadline at all.
  return deadline_after(ImpactClock::now(), timeout_secs).value_or(ImpactClock::time_point::max());
}

// Names taken from files (definitions, callers, tests, contracts) are shown,
// so they pass the credential sanitizer like any shown text.
void redact_shown_names(ImpactReport& report) {
  auto redact = [](std::optional<std::string>& text) {
    if (text) sanitize_in_place(*text);
  };
  for (auto& c : report.changed) {
    redact(c.symbol);
    for (auto& caller : c.callers) {
      redact(caller.symbol);
      redact(caller.tested_by);
      redact(caller.tested_via);
      redact(caller.registered_by);
    }
  }
  for (auto& c : report.contracts) redact(c.symbol);
  for (auto& name : report.untested_unlisted) sanitize_in_place(name);
  for (auto& name : report.untested_called_in_diff) sanitize_in_place(name);
}

namespace {

// The lane of finished runs' memos (indexes, binding models, site indexes):
// freed aside, the report does not wait for them. Nothing freed there points
// into the prepared run, which is released beside it.
struct ImpactRunRelease {};

// The removed definitions' reads and name search, begun while prepare
// still works, with the range and old revision they were begun for.
struct EarlyRemoved {
  std::shared_ptr<const PreparedRun> known;  // the diff's files the search's sides point into
  std::optional<std::string> range, old_revision;
  std::shared_ptr<RemovedSearch> search;
  // The grep for the Kotlin declaration index, begun at the same time.
  std::shared_ptr<KotlinDeclarationSearch> declarations;
  // The removed Kotlin declarations' reads and search, begun beside them.
  std::shared_ptr<EarlyKotlinRemoved> kotlin_removed;
};

ChangeKnown start_early_removed(EarlyRemoved& early, const std::optional<std::string>& range,
                                ImpactClock::time_point deadline) {
  return [&early, range, deadline](std::shared_ptr<const PreparedRun> known) {
    ImpactRun scratch(*known, *known->governor, known->range_text ? known->range_text : range, std::nullopt,
                      deadline);
    scratch.governor_handle = known->governor;
    resolve_revisions(scratch);
    start_removed_definitions(scratch);
    start_kotlin_declaration_search(scratch);
    early.declarations = std::move(scratch.kotlin_declaration_search);
    early.kotlin_removed = start_early_removed_kotlin(known, scratch.range, deadline);
    early.range = scratch.range;
    early.old_revision = scratch.revisions.old_revision;
    early.search = std::move(scratch.removed_search);
    early.known = std::move(known);
  };
}

ImpactReport build_report(const PreparedRun& prepared, const std::optional<std::string>& range,
                          const std::optional<std::string>& symbol, ImpactClock::time_point deadline,
                          EarlyRemoved* early, ReportNames names = ReportNames::Redacted) {
  GovernorHandle governor = prepared.governor;
  if (!governor) governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  // Git calls and snapshot reads deep in the phases find the run's deadline
  // and cancel flag through the thread's current governor.
  RunScope installed(governor, prepared.timeout_secs);
  auto owned = std::make_unique<ImpactRun>(prepared, *governor, prepared.range_text ? prepared.range_text : range,
                                           symbol, deadline);
  ImpactRun& run = *owned;
  run.governor_handle = governor;

  // Past the deadline an index or search that has not begun is left out:
  // the report keeps what came before it.
  ImpactStages stages;
  auto mark = RunClock::now();
  auto lap = [&mark](double& stage) {
    const auto now = RunClock::now();
    stage += ms_between(mark, now);
    mark = now;
  };
  if (!run.symbol_run()) {
    start_stale_references(run);
    start_kotlin_declaration_search(run, early ? std::move(early->declarations) : nullptr);
    if (early) run.early_kotlin_removed = std::move(early->kotlin_removed);
  }
  if (poll_governor(run.governor)) build_first_indexes(run.indexes, prepared, run.governor);
  lap(stages.indexes);
  if (poll_governor(run.governor)) find_changed_definitions(run);
  resolve_revisions(run);
  if (!run.symbol_run()) {
    if (early && early->search && early->range == run.range && early->old_revision == run.revisions.old_revision)
      run.removed_search = std::move(early->search);
    else
      start_removed_definitions(run);
    start_removed_kotlin_declarations(run);
  }
  lap(stages.definitions);
  if (poll_governor(run.governor)) build_second_indexes(run.indexes, prepared, run.governor);
  lap(stages.indexes);
  if (poll_governor(run.governor)) select_targets(run);
  lap(stages.definitions);
  if (poll_governor(run.governor)) read_caller_sites_ahead(run);
  if (poll_governor(run.governor)) read_old_texts_ahead(run);
  if (poll_governor(run.governor)) count_commits_ahead(run);
  if (poll_governor(run.governor)) find_tests_holding_ahead(run);
  for (const Fragment* target : run.targets) {
    if (!poll_governor(run.governor)) break;
    analyse_target(run, *target);
  }
  // Only the targets' searches ask these; the report's closing steps reuse
  // their memory.
  release_target_memos(run);
  lap(stages.targets);
  if (!run.symbol_run() && !run.governor.stopped()) {
    append_removed_kotlin_declarations(run);
    append_removed_definitions(run);
  }
  lap(stages.removed);
  sort_changed_definitions(run.report.changed);
  add_schema_contracts(run);
  order_and_cap_contracts(run);
  if (!run.symbol_run()) find_stale_references(run);
  list_unanalysed_files(run);
  assemble_report(run, range, symbol);
  if (names == ReportNames::Redacted) redact_shown_names(run.report);
  run.report.governor = governor;
  lap(stages.closing);
  run.report.stages = stages;
  ImpactReport report = std::move(run.report);
  // The name searches' pattern files go with them, before the report returns.
  run.removed_search.reset();
  run.removed_kotlin_search.reset();
  run.stale_search.reset();
  release_aside<ImpactRunRelease>(std::move(owned));
  return report;
}

}  // namespace

ImpactReport build_impact_report(const PreparedRun& prepared, const std::optional<std::string>& range,
                                 const std::optional<std::string>& symbol, ImpactClock::time_point deadline) {
  return build_report(prepared, range, symbol, deadline, nullptr);
}

Result<ImpactReport> run_impact_with_deadline(const std::string& root_dir, const std::optional<std::string>& range,
                                              const std::vector<std::string>& paths, double alpha,
                                              ScoringMode scoring_mode, std::uint64_t timeout_secs,
                                              ReportNames names) {
  // Refused before any git child starts: the deadline comes first.
  const auto deadline = impact_deadline(timeout_secs);
  // The last run's memos, still being freed aside, are given back before this
  // run gathers its own: two runs' memory never stacks.
  wait_for_release<ImpactRunRelease>();
  EarlyRemoved early;
  const auto started = RunClock::now();
  // A report reads the project graph, never the scores.
  auto prepared = prepare_run(root_dir, PrepareTarget{PrepareTargetKind::Range, range.value_or(""), false}, paths,
                              alpha, scoring_mode, timeout_secs, true, start_early_removed(early, range, deadline));
  if (!prepared) return std::unexpected(prepared.error());
  const double prepare_ms = ms_between(started, RunClock::now());
  ImpactReport report = build_report(*prepared, range, std::nullopt, deadline, &early, names);
  report.stages.prepare = prepare_ms;
  release_prepared_run(std::move(*prepared));
  return report;
}

Result<ImpactReport> run_symbol_impact(const std::string& root_dir, const std::string& symbol,
                                       const std::vector<std::string>& paths, double alpha,
                                       ScoringMode scoring_mode, std::uint64_t timeout_secs) {
  const auto deadline = impact_deadline(timeout_secs);
  wait_for_release<ImpactRunRelease>();
  auto prepared = prepare_run(root_dir, PrepareTarget{PrepareTargetKind::Symbol, symbol, false}, paths, alpha,
                              scoring_mode, timeout_secs, true);
  if (!prepared) return std::unexpected(prepared.error());
  ImpactReport report = build_impact_report(*prepared, std::nullopt, symbol, deadline);
  release_prepared_run(std::move(*prepared));
  return report;
}

std::string fitted_impact_text(ImpactReport& report, bool markdown, std::uint32_t budget) {
  if (markdown) {
    fit_impact_to_budget(report, budget, ImpactRendering::MarkdownCompact);
    return render_impact_markdown(report, false);
  }
  fit_impact_to_budget(report, budget, ImpactRendering::Json);
  return serialize_impact_report(report);
}

}  // namespace vornask
