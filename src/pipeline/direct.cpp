/*
 * Renders a change as a context document made of the fragments cut from its changed files, leaving
 * out the scoring graph and the budget selection. The range is resolved first, then the changes
 * are collected, and what they hold lands in a PreparedRun so that the listing, the coverage and
 * the change entries come from the shared helpers. A change without hunks ends early with a
 * document of listings; a change with hunks is parsed, split, counted, sorted and rendered. The
 * governor made at the start is passed along the way, because the coverage at the end is read from
 * it.
 */
#include "pipeline/direct.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/prepare.hpp"
#include "pipeline/assemble.hpp"

#include "intake/governed_parse.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_set>

#include <unicode/uchar.h>

#include <sys/resource.h>

#include <tbb/parallel_for.h>

#include <fstream>
#include <iterator>

#include "base/numbers.hpp"
#include "base/tree_file.hpp"
#include "base/text.hpp"
#include "intake/candidate_files.hpp"
#include "base/core.hpp"
#include "intake/change_class.hpp"
#include "edges/discovery.hpp"
#include "edges/base.hpp"
#include "lang/extension_sets.hpp"
#include "intake/facts/kotlin.hpp"
#include "lang/fragmentation.hpp"
#include "lang/languages.hpp"
#include "intake/parsers/tree_sitter_strategy.hpp"
#include "lang/test_paths.hpp"
#include "render/provenance.hpp"
#include "intake/signatures.hpp"
#include "lang/tokens.hpp"
#include "lang/sanitize.hpp"
#include "base/types.hpp"
#include "edges/mod.hpp"
#include "rank/graph.hpp"
#include "rank/ppr.hpp"
#include "select/select.hpp"

namespace vornask {

namespace fs = std::filesystem;

// The full road: every fragment of the changed files, no scoring.
Result<RunResult> direct_context(const ContextRequest& r) {
  GovernorHandle governor = new_resource_governor(limits_from_env(r.timeout_secs), r.timeout_secs);
  RunScope installed(governor, r.timeout_secs);
  WorkTreeIndexScope work_tree_index;
  auto resolved = resolve_repo_root(r.root_dir, r.paths);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path root = resolved->root;
  const auto& filters = resolved->filters;
  std::optional<std::string> range;
  if (!r.diff_range.empty()) range = r.diff_range;
  auto spec = resolve_range_spec(root, range);
  if (!spec) return std::unexpected(Error(spec.error()));
  std::optional<std::string> base = spec->range;
  // Untracked files belong to a change whose new side is the working tree: no base at all, or a
  // single revision such as "main". A text like "main..dev" names both sides, so they stay out
  // unless the spec has from_window set.
  bool include_untracked = !base || spec->from_window || base->find("..") == std::string::npos;
  auto staged_label = spec->index_tree ? std::optional<std::string>(spec->index_tree->tree) : std::nullopt;
  if (base) {
    // With a named head, as in "a..b", later reads can take file text from that revision instead
    // of the working tree. A range with an empty head gets no snapshot.
    if (auto sides = split_range(*base); sides && !sides->head.empty()) {
      store_in_weak_slot(governor, SourceSnapshot::make(root, sides->head));
    }
  }
  // The same collection and filters as a scored run, so a withheld file is
  // never parsed or rendered here either.
  auto collected = collect_changes(root, base, spec->index_tree.has_value(), staged_label, filters,
                                   include_untracked, governor, RunClock::now());
  if (!collected) return std::unexpected(collected.error());
  PreparedRun run;
  run.root = root;
  run.governor = governor;
  if (!collected->full) {
    auto del = deleted_paths(root, base, filters, governor);
    if (!del) return std::unexpected(del.error());
    run.deleted_files = std::move(del->deleted);
    run.renamed_files = std::move(del->renamed);
    // Has to follow the deletion listing, because it edits both lists: a file moved from a to b
    // stands there as deleted and becomes the rename a to b.
    add_moved_files(root, collected->none.moved_files, run.deleted_files, run.renamed_files);
    run.changed_files = std::move(collected->none.changed_files);
    run.lockfile_changes = std::move(collected->none.lockfile_changes);
    run.ignored_changes = std::move(collected->none.ignored_changes);
    run.policy_excluded_count = collected->none.policy_excluded_count;
    run.change_entries = classify_entries(root, run.changed_files, {}, {}, {});
    RunResult result = build_context_document(root, {}, r.no_content, {}, {}, {}, listing_of(run, {}));
    result.coverage = run_status(*governor, {}, relevance_filter(document_file_lists(run, {}), governor));
    return result;
  }
  ChangeSet& cs = *collected->full;
  GitRepo repo = GitRepo::open(root);
  FragmentIdSet seen;
  std::vector<Fragment> fragments =
      parse_files_governed(as_paths(cs.changed_files), root, cs.source_revisions, seen, &repo, true, *governor,
                           cs.hunks);
  count_fragment_tokens_par(fragments);
  auto parts = split_large_fragments(fragments);
  // The parts are new fragments, so they need token counts of their own before they join the list.
  count_fragment_tokens_par(parts);
  for (auto& p : parts) fragments.push_back(std::move(p));
  // Matched after the parts are appended, so that a part can be marked as changed too, and before
  // the hunks are moved out of cs below.
  FragmentIdSet changed = fragments_for_hunks(cs.hunks, fragments);
  // Stable: two fragments of one file may start on the same line, and the
  // document must list them in the same order on every run.
  std::stable_sort(fragments.begin(), fragments.end(), [](const Fragment& a, const Fragment& b) {
    if (a.id.path() != b.id.path()) return a.id.path() < b.id.path();
    return a.id.start_line() < b.id.start_line();
  });
  run.fragments = fragments;
  // Moves the whole change set into the run's base part in one step; root, governor and fragments
  // lie outside that part and keep their values. From here on the hunks and files are read from
  // run, not cs.
  static_cast<ChangeSet&>(run) = std::move(cs);
  // The direct road lists no commits, so its listing counts none.
  run.commit_count.reset();
  std::vector<DiffFileHunks> diff_files;
  {
    // The patch text may hold sections for files that have no hunk in the filtered list. Comparing
    // root-relative paths drops those sections before the entries are classified.
    StringSet hunk_paths;
    for (const auto& h : run.hunks) hunk_paths.insert(relative_path_string(root, *h.path));
    for (auto& d : parse_diff_hunks(run.diff_text))
      if (hunk_paths.count(d.path)) diff_files.push_back(std::move(d));
  }
  run.change_entries = classify_entries(root, run.changed_files, run.hunks, diff_files, fragments);
  RunResult result = build_context_document(root, fragments, r.no_content, changed, {}, {}, listing_of(run, {}));
  std::vector<LimitReason> reasons;
  if (result.document.redactions && result.document.redactions->count > 0) {
    reasons.push_back(LimitReason::SanitizationRedaction);
  }
  // Read after the rendering, so that a limit reached while parsing or building the document still
  // shows in the coverage.
  result.coverage = run_status(*governor, reasons, relevance_filter(document_file_lists(run, fragments), governor));
  return result;
}

}  // namespace vornask
