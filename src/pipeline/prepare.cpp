#include "pipeline/prepare.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/symbol_query.hpp"

#include "intake/governed_parse.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_set>

#include <unicode/uchar.h>

#include <sys/resource.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <fstream>
#include <iterator>

#include "base/numbers.hpp"
#include "base/tree_file.hpp"
#include "base/text.hpp"
#include "intake/candidate_files.hpp"
#include "git/ignore_ahead.hpp"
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
#include "select/budget.hpp"
#include "select/select.hpp"

// ---------------------------------------------------------------------------
// Prepare, score and select, assemble

namespace vornask {

namespace {

namespace fs = std::filesystem;

// The lane of prepared runs' releases.
struct PreparedRunRelease {};

// Changed source files the run can say nothing about, and why: one whose
// listed name lost bytes that were no UTF-8 (there is no file by that
// name), and, with `read_contents`, one whose bytes are no text. The files
// of a change git shows no hunks for are read here since nothing else reads
// them; a change with hunks reads its files in the parse.
void note_unreadable_changed_files(const fs::path& root, const std::vector<std::string>& changed,
                                   bool read_contents, ResourceGovernor& governor) {
  const SnapshotHandle snapshot = current_source_snapshot(governor);
  for (const auto& path : changed) {
    std::string rel = relative_path_string(root, path);
    if (!language_of_file_name(rel)) continue;
    const bool lost_name = rel.find("\uFFFD") != std::string::npos;
    if (!read_contents && !lost_name) continue;
    auto bytes = read_snapshot_file(snapshot, root, fs::path(path));
    if (!bytes) {
      if (lost_name) record_file_degradation(governor, LimitReason::ReadFailed, rel);
      continue;
    }
    if (has_nul_in_head(*bytes) || !is_valid_utf8(*bytes))
      record_file_degradation(governor, LimitReason::NonUtf8Content, rel);
  }
}


using TextCache = std::unordered_map<std::string, std::shared_ptr<const std::string>>;

// The texts discovery takes without going to the source again, and the
// parse of the files it finds after it: each candidate's bytes in the
// snapshot, in byte order until the texts read exceed the run's read budget,
// when valid UTF-8. A reader of a file the cache lacks reads it itself and
// gets the same bytes, from the working tree or from a snapshot's
// working-tree copy that matches its blob. Those reads are made here, in that
// order, so what they record (a blob over the size cap) does not depend on
// which strategy asks first. The working-tree copies are checked beside one
// another a batch at a time; the parse then reads none of the texts again.
// In the working tree nothing is held at all.
TextCache discovery_text_cache(std::vector<std::string> sorted, const SnapshotHandle& snapshot) {
  TextCache cache;
  if (!snapshot) return cache;
  std::sort(sorted.begin(), sorted.end());
  std::uint64_t total = 0;
  constexpr std::size_t kBatch = 256;  // at most this many capped files in flight
  const GovernorHandle governor = current_governor();
  const std::uint64_t timeout = run_timeout_secs();
  // Per file of a batch: whether its working-tree copy is the blob, and then
  // the copy's size when it is valid UTF-8 (a copy that is not is no text).
  struct Copy {
    bool same = false;
    std::optional<std::string> text;
  };
  std::vector<Copy> copies(kBatch);
  for (std::size_t from = 0; from < sorted.size(); from += kBatch) {
    const std::size_t n = std::min(kBatch, sorted.size() - from);
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 8), [&](const tbb::blocked_range<std::size_t>& r) {
        RunScope scope(governor, timeout, snapshot);
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
          copies[i] = {};
          if (std::optional<std::string> text = read_unchanged_snapshot_file(snapshot, sorted[from + i])) {
            copies[i].same = true;
            if (is_valid_utf8(*text)) copies[i].text = std::move(text);
          }
        }
      });
    });
    for (std::size_t i = 0; i < n; ++i) {
      if (total > RUN_SIZE_LIMITS.max_read_file_bytes) return cache;
      if (copies[i].same) {
        if (copies[i].text) {
          total += copies[i].text->size();
          cache.emplace(std::move(sorted[from + i]), std::make_shared<const std::string>(std::move(*copies[i].text)));
        }
        continue;
      }
      std::optional<std::string> text = read_snapshot_file(snapshot, sorted[from + i]);
      if (!text || !is_valid_utf8(*text)) continue;
      total += text->size();
      cache.emplace(std::move(sorted[from + i]), std::make_shared<const std::string>(std::move(*text)));
    }
  }
  return cache;
}


// The paths are counted as the documents list them, relative to the root: a
// count over the absolute path would make the budget, and so the fragments
// chosen at its margin, depend on where the clone lives.
std::uint32_t header_overhead_tokens(const PreparedRun& run) {
  std::string text;
  if (run.commit_message) text += *run.commit_message + "\n";
  for (const auto& f : run.changed_files) text += relative_path_string(run.root, f) + "\n";
  for (const auto& f : run.deleted_files) text += f + "\n";
  for (const auto& f : run.lockfile_changes) text += f + "\n";
  for (const auto& f : run.ignored_changes) text += f + "\n";
  for (const auto& r : run.renamed_files) text += r.old_path + " " + r.new_path + "\n";
  return header_reserve(text, run.changed_files.size());
}

// The token ranks are built on their first use, in a process's first run
// and on its critical path, after the parse. The git children before the
// parse leave the process waiting, so the first run builds them beside those
// children; a run that finds them built starts nothing.
bool token_ranks_unasked() {
  static std::atomic<bool> asked{false};
  return !asked.exchange(true);
}

// Whether resolving the range text starts only children that read, and at
// least one: the working tree needs none, the staged changes write a tree.
bool range_resolves_read_only(std::string_view text) {
  const std::string_view t = trim_unicode_white_space(text);
  return !t.empty() && t != "staged" && t != "--cached";
}

bool prepare_stopped_at_deadline(const Error& e, const GovernorHandle& governor) {
  const GitError* git = e.git();
  return git && absorb_deadline(*git, governor);
}

Result<PreparedRun> initial_run_state(const fs::path& root, const std::optional<std::string>& base,
                                      const std::optional<RangeSides>& base_commits,
                                      const std::vector<std::string>& filters, std::uint64_t timeout,
                                      const GovernorHandle& governor) {
  auto del = deleted_paths(root, base, filters, governor);
  if (!del && !prepare_stopped_at_deadline(del.error(), governor)) return std::unexpected(del.error());
  if (!del) del.emplace();
  PreparedRun run;
  run.root = root;
  run.scoring_params = op_params_for_mode(kDefaultScoringMode);
  run.scoring_params.alpha = kDefaultAlpha;
  run.config = effective_config_from_env(run.scoring_params, scoring_mode_name(kDefaultScoringMode), timeout);
  run.header = resolve_range_commits(root, base, base_commits);
  run.governor = governor;
  run.timeout_secs = timeout;
  run.deleted_files = std::move(del->deleted);
  run.renamed_files = std::move(del->renamed);
  run.header_overhead = header_overhead_tokens(run);
  return run;
}


// Excerpts of long changed fragments around their changed lines.
ExcerptMap build_excerpts(const std::vector<Fragment>& fragments, const FragmentIdSet& changed,
                          const std::vector<ChangedHunk>& hunks) {
  ExcerptMap out;
  if (hunks.empty()) return out;
  StringMap<std::vector<const ChangedHunk*>> by_path;
  for (const auto& h : hunks) by_path[*h.path].push_back(&h);
  for (const auto& f : fragments) {
    if (!changed.count(f.id)) continue;
    if (f.kind == FragmentKind::Excerpt || is_signature_kind(f.kind)) continue;
    std::uint32_t fs_ = f.id.start_line(), fe = f.id.end_line();
    if (fe - fs_ + 1 < 12) continue;
    auto it = by_path.find(f.id.path());
    if (it == by_path.end()) continue;
    std::optional<std::uint32_t> lo, hi;
    for (const ChangedHunk* h : it->second) {
      std::uint32_t hs, he;
      if (h->new_count != 0) {
        hs = h->new_start;
        he = h->new_start + h->new_count - 1;
      } else {
        hs = h->new_start == 0 && h->old_count != 0 ? 1 : h->new_start;
        he = hs;
      }
      if (he < fs_ || hs > fe) continue;
      std::uint32_t a = std::max(fs_, hs), b = std::min(fe, he);
      lo = lo ? std::min(*lo, a) : a;
      hi = hi ? std::max(*hi, b) : b;
    }
    if (!lo) continue;
    std::uint32_t lo2 = std::max(fs_, *lo >= 3 ? *lo - 3 : 0);
    std::uint32_t hi2 = std::min(fe, *hi + 3);
    std::uint32_t n = hi2 - lo2 + 1;
    if (static_cast<double>(n) > 0.7 * static_cast<double>(fe - fs_ + 1)) continue;
    // No empty line after a final line feed.
    std::vector<std::string_view> lines = split_lines_keep_last(*f.content);
    if (lines.back().empty()) lines.pop_back();
    std::size_t first = lo2 - fs_;
    if (first >= lines.size()) continue;
    std::string text;
    for (std::size_t i = first; i < lines.size() && i < first + n; ++i) {
      if (i > first) text += "\n";
      text += lines[i];
    }
    if (trim_unicode_white_space(text).empty()) continue;
    Fragment e;
    e.symbol = f.symbol;
    e.id = fragment_id(f.id.shared_path(), lo2, hi2);
    e.identifiers = collect_regex_matches(text, TOKEN_LENGTH_LIMITS.token_min_len);
    e.content = make_shared_str(std::move(text));
    e.kind = FragmentKind::Excerpt;
    e.token_count = 0;
    out[f.id] = std::move(e);
  }
  for (auto& [id, e] : out) {
    if (e.token_count == 0) e.token_count = estimate_tokens(*e.content) + operating_limits().fragment_token_overhead;
  }
  return out;
}

struct ScoringSetup {
  ScoredRun scoring;
  Needs needs;
  FragmentIdSet changed_ids;
  ExcerptMap excerpts;
  SeedWeights seed_weights;
  double setup_ms = 0;
};

ScoringSetup build_needs_and_scoring(std::vector<Fragment>& fragments, const std::vector<ChangedHunk>& hunks,
                                     const std::string& diff_text, const ScoringParams& params, const fs::path& root,
                                     const GovernorHandle& governor, bool scores_read) {
  ScoringSetup s;
  auto t0 = RunClock::now();
  // The fragments' sizes and which of them changed are what a run has after
  // its parse, deadline or not: the changed files can still be shown. Past
  // the deadline no step after them begins, and a step under way stops at
  // its next poll, over a graph of no edges when scoring had not begun.
  auto going = [&governor] { return poll_governor(*governor); };
  auto stopped = [&] {
    if (!s.scoring.graph.forward) s.scoring.graph = project_graph_from_edges({}, BuiltEdges{});
    return std::move(s);
  };
  count_fragment_tokens_par(fragments);
  s.changed_ids = fragments_for_hunks(hunks, fragments);
  if (!going()) return stopped();
  s.excerpts = build_excerpts(fragments, s.changed_ids, hunks);
  if (!going()) return stopped();
  auto parts = split_large_fragments(fragments);
  if (!parts.empty()) {
    count_fragment_tokens_par(parts);
    fragments.reserve(fragments.size() + parts.size());
    for (auto& p : parts) fragments.push_back(std::move(p));
  }
  s.setup_ms = ms_between(t0, RunClock::now());
  if (!going()) return stopped();
  SeedWeights line_counts = changed_line_weights(hunks, s.changed_ids, fragments, false);
  if (!going()) return stopped();
  s.seed_weights = changed_line_weights(hunks, s.changed_ids, fragments, true);
  if (!going()) return stopped();
  std::string root_text = root.string();
  ScoringInputs in{fragments, s.changed_ids, hunks, root_text, line_counts, governor, scores_read};
  s.scoring = make_scorer(params.mode, params)->score(in);
  if (!going()) return stopped();
  s.needs = extract_needs(fragments, s.changed_ids, diff_text, root_text);
  if (cap_needs(s.needs, governor->limits().max_needs)) record_degradation(*governor, LimitReason::NeedLimit);
  return s;
}

// A folder inside the repository, given as the root, stands for that folder
// only; a change that touches nothing under it would read as a complete empty
// answer about a change nobody looked at, so the call is refused and names
// the repository's top level instead.
std::optional<Error> change_outside_folder(const fs::path& root, const std::string& folder,
                                           const std::optional<std::string>& base, bool include_untracked) {
  bool outside = false;
  if (auto listing = git_diff_name_status(root, base, {})) outside = !listing->names.empty();
  if (!outside && include_untracked)
    if (auto others = git_untracked_files(root, {})) outside = !others->empty();
  if (!outside) return std::nullopt;
  return Error::bad_argument("root_dir is the folder '" + folder + "' of the repository at '" + root.string() +
                             "', and the change touches nothing in it: pass '" + root.string() +
                             "' as root_dir, or the folder in paths");
}

}  // namespace

double ms_between(RunClock::time_point a, RunClock::time_point b) {
  if (b <= a) return 0.0;
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::vector<fs::path> as_paths(const std::vector<std::string>& v) {
  std::vector<fs::path> out;
  out.reserve(v.size());
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

std::vector<ChangeEntry> classify_entries(const fs::path& root, const std::vector<std::string>& changed,
                                          const std::vector<ChangedHunk>& hunks,
                                          const std::vector<DiffFileHunks>& runs,
                                          const std::vector<Fragment>& fragments) {
  std::vector<ChangeEntry> out;
  for (auto& c : classify_change(root.string(), changed, hunks, runs, fragments)) {
    out.push_back({c.path, c.change_class, std::string(c.reason)});
  }
  return out;
}

std::uint32_t text_tokens(std::string_view text) { return estimate_tokens(text); }

std::vector<std::string> module_stem_keys(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::string name = fs::path(p).filename().string();
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    if (!is_valid_utf8(stem) || stem.size() < 3) continue;
    if (stem == "mod" || stem == "lib" || stem == "main" || stem == "index" || stem == "__init__") continue;
    out.push_back(stem);
  }
  return out;
}

Result<PreparedRun> prepare_run(const std::string& root_dir, const PrepareTarget& target,
                                const std::vector<std::string>& paths, double alpha, ScoringMode scoring_mode,
                                std::uint64_t timeout_secs, bool include_reverse_reference,
                                const ChangeKnown& change_known) {
  auto start = RunClock::now();
  // Joined last, when the run has its answer.
  std::optional<AsideTask> token_ranks;
  if (token_ranks_unasked()) token_ranks.emplace([] { (void)count_o200k_tokens(""); });
  wait_for_released_run();
  if (auto strict = strict_env_check(); !strict) return std::unexpected(strict.error());
  GovernorHandle governor = new_resource_governor(limits_from_env(timeout_secs), timeout_secs);
  RunScope installed(governor, timeout_secs);

  // Resolving a range reads nothing but revisions, so when the caller names
  // the top level itself, it is resolved beside the question that finds the
  // top level: each git start costs more than most answers. Only a range the
  // same commands would resolve there is taken; the staged changes write a
  // tree, so they wait to know the repository.
  std::optional<Aside<Result<DiffSpec>>> early_spec;
  if (target.kind == PrepareTargetKind::Range && range_resolves_read_only(target.text))
    early_spec.emplace([&root_dir, &target] { return resolve_range_spec(fs::path(root_dir), target.text); });

  auto resolved = resolve_repo_root(root_dir, paths);
  // Past the deadline nothing more is asked: the folder stands for the root.
  const bool root_unknown = !resolved && prepare_stopped_at_deadline(resolved.error(), governor);
  if (root_unknown) resolved = RepoRoot{fs::path(root_dir), {}};
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path root = resolved->root;
  const std::vector<std::string> filters = resolved->filters;
  // The change collection and the candidate walk share one reading of the
  // ignore rules.
  IgnoreRulesScope ignore_rules(root);
  if (!root_unknown) ignore_rules.root_is_repository();
  // Its listings of the working tree read one private copy of the index.
  WorkTreeIndexScope work_tree_index;
  if (!(alpha > 0.0 && alpha < 1.0)) return fail("alpha must be in (0, 1), got " + shortest_number_text(alpha));

  // Finding the ignore files walks the whole working tree, the longest git
  // child of the collection on a large tree, and it needs nothing but the
  // root: it starts beside the range's resolution, so the collection finds
  // the rules read, or waits for the reading under way.
  std::optional<AsideTask> rules_read;  // joined when the run has its answer
  if (target.kind == PrepareTargetKind::Range && !root_unknown)
    rules_read.emplace([&ignore_rules] { ignore_rules.prime(); });

  std::optional<AsideTask> tree_listing;  // joined when the run has its answer
  std::optional<AsideTask> walk_ignore_ahead;  // joined when the run has its answer
  auto walk_wanted = std::make_shared<std::atomic<bool>>(true);  // false once the change shows no hunks
  std::optional<std::string> base;
  std::optional<RangeSides> base_commits;  // the commit ids `base` names, when resolving it printed them
  std::optional<std::string> staged_label;
  bool include_untracked = false;
  Changes changes;
  if (target.kind == PrepareTargetKind::Symbol) {
    auto seeds = resolve_symbol_seeds(root, filters, target.text, start, governor);
    if (!seeds && !prepare_stopped_at_deadline(seeds.error(), governor)) return std::unexpected(seeds.error());
    if (seeds) changes.full = std::move(*seeds);
  } else if (root_unknown) {
    if (!target.text.empty()) base = target.text;
  } else {
    std::optional<std::string> range;
    if (!target.text.empty()) range = target.text;
    auto spec = early_spec && root.native() == root_dir ? std::move(early_spec->get())
                                                        : resolve_range_spec(root, range);
    if (!spec && prepare_stopped_at_deadline(Error(spec.error()), governor)) {
      base = range;  // as given: nothing of it was learned
    } else {
      if (!spec) return std::unexpected(Error(spec.error()));
      base = spec->range;
      base_commits = spec->commits;
      bool staged = spec->index_tree.has_value();
      if (staged) staged_label = spec->index_tree->tree;
      include_untracked = !(base && !spec->from_window && base->find("..") != std::string::npos);
      if (base) {
        if (auto sides = split_range(*base); sides && !sides->head.empty()) {
          SnapshotHandle snapshot = SourceSnapshot::make(root, sides->head);
          store_in_weak_slot(governor, snapshot);
          // The candidate walk lists the snapshot's tree with sizes, and the
          // same listing tells the changed files' reads which working-tree
          // copies hold the snapshot's blobs. It is the longest step before
          // the parse, so it starts as soon as its revision is known, beside
          // the whole collection; a change that shows no hunks waits for it
          // as well, the price of one listing.
          if (filters.empty()) {
            tree_listing.emplace([snapshot] { (void)snapshot->tree(true); });
            // The walk's ignore check needs the listing and the ignore rules
            // alone, so it is asked as soon as both are in, beside the
            // collection, rather than after it on the way to the parse.
            // The collection's own check waits to learn its paths, which
            // may answer that one too: the walk waits for them anyway.
            plan_ignore_checks_ahead();
            walk_ignore_ahead.emplace([snapshot, &root, walks = walk_wanted] {
              struct Settle {
                ~Settle() { settle_ignore_checks_ahead(); }
              } settle;
              answer_walk_ignore_check_ahead(root, snapshot, [&walks] { return walks->load(); });
            });
          }
        }
      }
      auto collected = collect_changes(root, base, staged, staged_label, filters, include_untracked, governor,
                                       start);
      if (!collected && !prepare_stopped_at_deadline(collected.error(), governor))
        return std::unexpected(collected.error());
      if (collected) changes = std::move(*collected);
      // The listing belongs to the collection's stage: a change with hunks
      // waits for it there.
      if (changes.full && tree_listing) {
        const auto waited_from = RunClock::now();
        tree_listing->wait();
        changes.full->pre_phase_ms += ms_between(waited_from, RunClock::now());
      }
    }
  }

  if (!changes.full) {
    walk_wanted->store(false);
    auto run = initial_run_state(root, base, base_commits, filters, timeout_secs, governor);
    if (!run) return std::unexpected(run.error());
    NoHunkChanges& nh = changes.none;
    add_moved_files(root, nh.moved_files, run->deleted_files, run->renamed_files);
    if (target.kind == PrepareTargetKind::Range && !root_unknown && paths.empty() && filters.size() == 1 &&
        nh.changed_files.empty() && nh.untracked_files.empty() && nh.lockfile_changes.empty() &&
        nh.ignored_changes.empty() && nh.policy_excluded_count == 0 && !governor->stopped())
      if (auto refused = change_outside_folder(root, filters[0], base, include_untracked))
        return std::unexpected(std::move(*refused));
    note_unreadable_changed_files(root, nh.changed_files, true, *governor);
    run->change_entries = classify_entries(root, nh.changed_files, {}, {}, {});
    run->changed_files = std::move(nh.changed_files);
    run->untracked_files = std::move(nh.untracked_files);
    run->lockfile_changes = std::move(nh.lockfile_changes);
    run->ignored_changes = std::move(nh.ignored_changes);
    run->policy_excluded_count = nh.policy_excluded_count;
    run->range_text = base;
    run->staged_label = staged_label;
    run->header_overhead = header_overhead_tokens(*run);
    return std::move(*run);
  }
  ChangeSet& cs = *changes.full;
  note_unreadable_changed_files(root, cs.changed_files, false, *governor);

  governor->set_base_label(cs.base_label);
  auto t1 = RunClock::now();
  GitRepo repo = GitRepo::open(root);
  FragmentIdSet seen;
  std::vector<DiffFileHunks> diff_files;
  std::vector<std::string> candidates;
  RunClock::time_point t2, t3, t4;
  ScoringParams params = op_params_for_mode(scoring_mode);
  params.alpha = alpha;
  EffectiveConfig config;
  ProvenanceInput header;
  StringMap<std::string> discovered_by;
  std::vector<std::string> discovered;
  TextCache discovered_texts;
  // The walk and discovery need none of the changed files' fragments: they
  // run while the pool parses those files.
  auto walk_and_discover = [&] {
    {
      StringSet hunk_paths;
      for (const auto& h : cs.hunks) hunk_paths.insert(relative_path_string(root, *h.path));
      for (auto& d : parse_diff_hunks(cs.diff_text)) {
        if (hunk_paths.count(d.path)) diff_files.push_back(std::move(d));
      }
    }
    if (change_known) {
      auto known = std::make_shared<PreparedRun>();
      known->root = root;
      known->diff_files = diff_files;
      known->changed_files = cs.changed_files;
      known->deleted_files = cs.deleted_files;
      known->renamed_files = cs.renamed_files;
      known->commit_count = cs.commit_count;
      known->range_text = base;
      known->staged_label = staged_label;
      known->governor = governor;
      known->timeout_secs = timeout_secs;
      change_known(std::move(known));
    }
    t2 = RunClock::now();

    if (!poll_governor(*governor)) {
      record_degradation(*governor, LimitReason::DiscoveryTruncated);
    } else {
      CandidateExclusionSet excluded(cs.changed_files);
      candidates = walk_candidate_files(root, excluded, filters, *governor);
      if (candidates.size() > governor->limits().max_candidate_files) {
        candidates.resize(static_cast<std::size_t>(governor->limits().max_candidate_files));
        record_degradation(*governor, LimitReason::CandidateLimit);
      }
    }
    // The files the walk found: "candidate_files" of the resource counters.
    set_candidate_count(*governor, candidates.size());
    t3 = RunClock::now();

    // The run header's commit ids, and the term cache's listing of the files
    // when discovery will run, are asked while the texts are read.
    Aside<ProvenanceInput> header_ids([&] { return resolve_range_commits(root, base, base_commits); });
    std::shared_ptr<Aside<std::optional<CorpusBlobMap>>> blob_map;
    if (!candidates.empty()) {
      blob_map = std::make_shared<Aside<std::optional<CorpusBlobMap>>>(
          [&root, snapshot = source_text()] { return corpus_blob_map(root.string(), snapshot); });
    }
    TextCache cache = discovery_text_cache(candidates, current_source_snapshot(*governor));

    config = effective_config_from_env(params, scoring_mode_name(scoring_mode), timeout_secs);
    header = std::move(header_ids.get());

    // The terms only steer discovery: without candidates they are not gathered.
    StringSet terms;
    if (!candidates.empty()) terms = collect_regex_matches(cs.diff_text, TOKEN_LENGTH_LIMITS.identifier_min_len);
    if (!candidates.empty() && commit_signal_enabled()) {
      std::vector<std::string> messages = cs.commit_messages;
      if (messages.empty() && cs.head_revision && !staged_label) {
        std::string m = last_commit_message(root, *cs.head_revision);
        if (!m.empty()) messages.push_back(std::move(m));
      }
      for (const auto& m : messages) {
        auto more = collect_regex_matches(m, TOKEN_LENGTH_LIMITS.identifier_min_len);
        terms.insert(more.begin(), more.end());
      }
    }

    if (!candidates.empty()) {
      DiscoveryContext ctx;
      ctx.root = root.string();
      ctx.changed_files = cs.changed_files;
      ctx.candidate_files = candidates;
      ctx.diff_text = cs.diff_text;
      ctx.signal_terms = std::move(terms);
      ctx.text_cache = std::move(cache);
      ctx.source = source_text();
      ctx.corpus_blob_map = [blob_map]() -> const std::optional<CorpusBlobMap>& { return blob_map->get(); };
      EnsembleStrategy ensemble = discovery_strategies(params.bm25_discovery_top_k, include_reverse_reference);
      ctx.corpus_terms = ensemble.corpus_terms(ctx);
      DiscoveryResult found = ensemble.discover_tagged(ctx);
      discovered = std::move(found.paths);
      // The texts of the files found wait for their parse; the rest go now.
      for (const auto& path : discovered)
        if (auto node = ctx.text_cache.extract(path)) discovered_texts.insert(std::move(node));
      for (const auto& t : found.tagged) {
        discovered_by.emplace(relative_path_string(root, t.path), std::string(t.strategy));
      }
    }
    t4 = RunClock::now();
  };
  std::vector<Fragment> fragments =
      parse_files_governed(as_paths(cs.changed_files), root, cs.source_revisions, seen, &repo, true, *governor,
                           cs.hunks, walk_and_discover);
  const auto t_changed = RunClock::now();
  std::vector<ChangeEntry> entries = classify_entries(root, cs.changed_files, cs.hunks, diff_files, fragments);

  {
    std::vector<ChangedHunk> none;
    auto more = parse_files_governed(as_paths(discovered), root, cs.source_revisions, seen, &repo, false, *governor,
                                     none, {}, &discovered_texts);
    discovered_texts = {};
    // With room for the signatures too: adding them would otherwise move
    // every fragment of the run once more, on this thread.
    fragments.reserve(fragments.size() + more.size() + signature_fragments_at_most(fragments) +
                      signature_fragments_at_most(more));
    for (auto& f : more) fragments.push_back(std::move(f));
  }
  auto t5 = RunClock::now();

  ScoringSetup setup =
      build_needs_and_scoring(fragments, cs.hunks, cs.diff_text, params, root, governor, target.scores_read);
  auto t6 = t5 + std::chrono::duration_cast<RunClock::duration>(std::chrono::duration<double, std::milli>(setup.setup_ms));
  auto t7 = RunClock::now();
  if (setup.scoring.graph.statistics.edges_dropped_by_cap > 0) record_degradation(*governor, LimitReason::EdgeLimit);

  PreparedRun run;
  run.root = root;
  run.fragments = std::move(fragments);
  run.graph_build_ms = setup.scoring.graph_build_ms;
  run.scoring = std::move(setup.scoring);
  run.needs = std::move(setup.needs);
  run.changed_ids = std::move(setup.changed_ids);
  run.excerpts = std::move(setup.excerpts);
  run.seed_weights = std::move(setup.seed_weights);
  static_cast<ChangeSet&>(run) = std::move(cs);
  run.change_entries = std::move(entries);
  run.diff_files = std::move(diff_files);
  run.discovered_by = std::move(discovered_by);
  run.config = std::move(config);
  run.header = std::move(header);
  run.scoring_params = params;
  run.range_text = base;
  run.staged_label = staged_label;
  run.governor = governor;
  run.timeout_secs = timeout_secs;
  // Waiting for the changed files' parse once discovery was done counts
  // as their parse.
  run.parse_changed_ms = ms_between(t1, t2) + ms_between(t4, t_changed);
  run.universe_walk_ms = ms_between(t2, t3);
  run.discovery_ms = ms_between(t3, t4);
  run.parse_discovered_ms = ms_between(t_changed, t5);
  run.tokenization_ms = setup.setup_ms;
  run.scoring_ms = std::max(0.0, ms_between(t6, t7) - run.graph_build_ms);
  run.header_overhead = header_overhead_tokens(run);
  return run;
}

void wait_for_released_run() { wait_for_release<PreparedRunRelease>(); }

void release_prepared_run(PreparedRun&& run) {
  run.governor.reset();
  release_aside<PreparedRunRelease>(std::make_unique<PreparedRun>(std::move(run)));
}

}  // namespace vornask
