/*
 * Turns a prepared run into its final result. Scoring data and change tiers are bundled and handed
 * to the budgeted selection, and the chosen fragments then go into the document, the provenance
 * header and the timings. The run status comes last, because redactions are known only once the
 * document is built and limits may be recorded up to then. A path filter goes with the status and
 * decides which limited files it may name: those the document lists, and code files that import a
 * changed module. A run without a selection takes a shorter road through the same listing, header
 * and status steps.
 */
#include "pipeline/assemble.hpp"
#include "pipeline/pipeline.hpp"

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
#include <tbb/task_arena.h>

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
#include "select/budget.hpp"
#include "select/select.hpp"

namespace vornask {

namespace fs = std::filesystem;

// --- score and select

namespace {

// The first match wins, so the change class outranks the path: a layout-only edit to a test file
// is 3, not 1. A test path outranks its extension, so a .json file under a test path is 1, not 2.
// Whatever matches nothing is 0.
std::uint8_t tier_of(const ChangeEntry& e) {
  if (e.change_class == ChangeClass::Mechanical || e.change_class == ChangeClass::Layout) return 3;
  if (e.change_class == ChangeClass::Generated) return 4;
  if (is_test_path(e.path)) return 1;
  static const std::set<std::string> config = {".yaml", ".yml", ".json", ".toml", ".ini", ".cfg", ".conf",
                                                ".xml",  ".properties", ".md", ".adoc", ".rst", ".txt"};
  // The extension is lowercased before the lookup, so entries of the set must be lowercase and
  // keep their dot: "README.MD" is looked up as ".md" and gives 2.
  if (config.count(lowercase_extension(std::string_view(e.path)))) return 2;
  return 0;
}

// An absent id set and an empty one both come back as an empty path set. A caller that must tell
// them apart has to look at the optional itself, as score_and_select does.
PathSet paths_of(const std::optional<FragmentIdSet>& ids) {
  PathSet out;
  if (ids) {
    for (const auto& id : *ids) out.insert(id.path());
  }
  return out;
}

}  // namespace

ScoredSelection score_and_select(const PreparedRun& run, std::optional<std::uint32_t> budget,
                                 std::optional<double> tau) {
  auto start = RunClock::now();
  // A named local, so the scope lasts through the selection and the dump until the function
  // returns.
  RunScope installed(run.governor, run.timeout_secs);

  TierMap tiers;
  // The two lists are paired by index, so they must be in the same order. The shorter one ends the
  // loop, and a changed file past that point gets no tier.
  for (std::size_t i = 0; i < std::min(run.change_entries.size(), run.changed_files.size()); ++i) {
    tiers[run.changed_files[i]] = tier_of(run.change_entries[i]);
  }

  PathSet scope = paths_of(run.scoring.admission.strong_admitted);
  PathSet extra = paths_of(run.scoring.admission.weighted_admitted);
  BudgetedInputs bin;
  // A reference into `bin`, so every field set through it is already part of what the selection
  // receives. Most fields are pointers borrowed from `run` or from locals here, which must all
  // stay alive and unmoved until select_within_budget returns.
  SelectionInputs& in = bin.selection;
  in.root = run.root.string();
  in.fragments = &run.fragments;
  in.candidates = &run.scoring.candidates;
  in.graph = &run.scoring.graph;
  in.relevance = &run.scoring.scores;
  // Null says that admission produced no such set, while a pointer to an empty set says it
  // admitted nothing. Passing &scope unconditionally would merge the two cases.
  in.scope_paths = run.scoring.admission.strong_admitted ? &scope : nullptr;
  in.extra_scope_paths = run.scoring.admission.weighted_admitted ? &extra : nullptr;
  in.changed_ids = &run.changed_ids;
  in.needs = &run.needs;
  in.excerpts = &run.excerpts;
  in.tiers = &tiers;
  in.line_weights = &run.seed_weights;
  in.tau = tau;
  in.boltzmann = run.scoring_params.boltzmann_objective;
  in.shares = run.config.selection;
  in.rescue = run.config.rescue;
  bin.budget = budget;
  bin.commit_messages = &run.commit_messages;
  if (run.commit_message) bin.commit_message = *run.commit_message;
  bin.header_overhead = run.header_overhead;
  bin.changed_files = &run.changed_files;

  // The reader owns the only handle, so the batch reader of a snapshot other
  // than the working tree closes when the selection lets go of it.
  ChangedFileReader read = [&run, repo = std::make_shared<GitRepo>(GitRepo::open(run.root))](
                               const std::string& path) -> std::optional<std::string> {
    SourceText loaded = load_candidate_source(path, run.root, run.source_revisions, repo.get(), true);
    const SourceText::Text* t = loaded.text();
    if (!t) return std::nullopt;
    return t->text;
  };
  ScoredSelection sel;
  // The selection returns only the base part, so the cast assigns just that. The two fields
  // ScoredSelection adds are filled in separately.
  static_cast<BudgetedSelection&>(sel) = select_within_budget(bin, std::move(read));
  sel.requested_budget = budget;

  if (auto dump = provenance_dump_path()) {
    ProvenanceDumpInput in2;
    in2.root = run.root;
    in2.candidates = &run.scoring.candidates;
    in2.relevance = &run.scoring.scores;
    in2.changed_ids = &run.changed_ids;
    in2.graph = &run.scoring.graph;
    in2.discovered_by = &run.discovered_by;
    // The documents do not depend on the dump, so a dump that cannot be
    // written only says so on standard error, where whoever asked for it looks.
    if (auto r = write_provenance_dump(in2, sel.fragments, *dump); !r) {
      std::string line = "vornask: " + r.error().display() + "\n";
      // Cleaning comes before the write because it may change the text's length; data and size are
      // read afterwards.
      sanitize_in_place(line);
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  // The clock started on entry, so this time covers the preparation of the inputs and a requested
  // provenance dump as well as the selection.
  sel.elapsed_ms = ms_between(start, RunClock::now());
  return sel;
}

// --- assemble

StringSet changed_files_without_fragments(const fs::path& root, const std::vector<std::string>& changed,
                                          const std::vector<Fragment>& fragments) {
  // Paths are compared in the form the run stores them, and made root-relative only on output.
  // Both lists must therefore use the same form, or every changed file would look as if it had no
  // fragment.
  StringSet paths;
  for (const auto& f : fragments) paths.insert(f.id.path());
  StringSet out;
  for (const auto& c : changed)
    if (!paths.count(c)) out.insert(relative_path_string(root, c));
  return out;
}

// The paths are root-relative, so a path given to the filter must be too. With nothing selected,
// only the changed files are in the set. Without a governor there is no snapshot and `source`
// stays null.
RelevanceContext document_file_lists(const PreparedRun& run, const std::vector<Fragment>& selected) {
  RelevanceContext ctx;
  ctx.root = run.root.string();
  ctx.names = module_stem_keys(run.changed_files);
  ctx.source = run.governor ? current_source_snapshot(*run.governor) : nullptr;
  for (const auto& c : run.changed_files) ctx.paths.insert(relative_path_string(run.root, c));
  for (const auto& f : selected) ctx.paths.insert(relative_path_string(run.root, f.id.path()));
  return ctx;
}

namespace {

// Whether a path's answer needs no read, and that answer.
std::optional<bool> imports_without_reading(const RelevanceContext& ctx, std::string_view path) {
  // The document's own files are accepted first, whatever their extension and even when there are
  // no names to look for. After that, no names or a non-code extension settles it as no, and only
  // the remaining code files need their text read.
  if (ctx.paths.count(std::string(path))) return true;
  if (ctx.names.empty()) return false;
  if (!code_extensions().count(lowercase_extension(std::string_view(path)))) return false;
  return std::nullopt;
}

// Looks for a changed module's name as a whole word on import-like lines. With the name "budget",
// the line #include "select/budget.hpp" yields "include", "select" and then "budget", which
// matches; "budgets" would not, and case counts. Only the line that starts the import is searched,
// so names on continuation lines are not seen.
bool text_imports_name(const RelevanceContext& ctx, std::string_view bytes) {
  std::string t = utf8_lossy(bytes);
  for (std::string_view line : split_lines_keep_last(t)) {
    line = trim_unicode_white_space_front(line);
    // The keywords that end in a space keep out words such as "important" or "model". "#include"
    // and "require" have none, since a quote or a bracket can follow them directly.
    bool import = line.starts_with("import ") || line.starts_with("from ") || line.starts_with("use ") ||
                  line.starts_with("mod ") || line.starts_with("#include") || line.starts_with("require");
    if (!import) continue;
    std::size_t k = 0;
    std::string word;
    // Tests the word gathered so far and empties it even on a miss, so the next word starts fresh.
    // An empty word is no hit, which makes runs of separators harmless.
    auto flush = [&]() {
      bool hit = !word.empty() && std::find(ctx.names.begin(), ctx.names.end(), word) != ctx.names.end();
      word.clear();
      return hit;
    };
    while (k < line.size()) {
      // Decoding moves `k` past the code point, so its start is kept here to copy all of its bytes
      // into the word.
      std::size_t before = k;
      char32_t cp = static_cast<char32_t>(next_code_point_or_replacement(line, k));
      // Letters and every kind of number (a superscript digit included) keep a word going.
      const auto c = static_cast<UChar32>(cp);
      if (cp == '_' || u_isUAlphabetic(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0) {
        word.append(line.substr(before, k - before));
      } else if (flush()) {
        return true;
      }
    }
    // A word that reaches the end of the line has no separator after it to trigger the test.
    if (flush()) return true;
  }
  return false;
}

// The bytes read_snapshot_file gives the path when getting them records
// nothing whatever happens; none otherwise.
std::optional<std::string> read_quietly(const RelevanceContext& ctx, std::string_view path) {
  const fs::path full = join_path(ctx.root, std::string(path));
  if (ctx.source) return read_unchanged_snapshot_file(ctx.source, full);
  TreeFileText read = read_tree_file(ctx.root, full.native());
  // None here means "not judged", not "no": the parallel filter leaves such a path open and
  // file_imports_name reads it again when asked.
  if (read.status != TreeFileStatus::Ok) return std::nullopt;
  return std::move(read.bytes);
}

}  // namespace

// A file that cannot be read counts as not importing anything, so the filter drops it.
bool file_imports_name(const RelevanceContext& ctx, std::string_view path) {
  if (auto known = imports_without_reading(ctx, path)) return *known;
  auto text = read_snapshot_file(ctx.source, ctx.root, join_path(ctx.root, std::string(path)));
  if (!text) return false;
  return text_imports_name(ctx, *text);
}

namespace {

std::uint64_t peak_rss_bytes() {
  struct rusage u {};
  // Linux gives ru_maxrss in kilobytes, so 2048 becomes 2097152 bytes. Zero stands for an unknown
  // peak.
  if (getrusage(RUSAGE_SELF, &u) == 0 && u.ru_maxrss > 0) return static_cast<std::uint64_t>(u.ru_maxrss) * 1024;
  return 0;
}

}  // namespace

ChangeListing listing_of(const PreparedRun& run, std::vector<std::string> messages) {
  ChangeListing l;
  l.commit_message = run.commit_message;
  l.commit_messages = std::move(messages);
  l.commit_count = run.commit_count.value_or(0);
  for (const auto& c : run.changed_files) l.changed_files.push_back(relative_path_string(run.root, c));
  for (const auto& e : run.change_entries) l.change_entries.emplace_back(e.path, e.change_class);
  for (const auto& d : run.deleted_files) l.deleted_files.push_back(relative_path_string(run.root, d));
  for (const auto& r : run.renamed_files) l.renamed_files.push_back({r.old_path, r.new_path});
  l.lockfile_changes = run.lockfile_changes;
  l.ignored_changes = run.ignored_changes;
  l.policy_excluded_count = run.policy_excluded_count;
  // Measured against all fragments of the run, not the selected ones: a file that was parsed but
  // lost out in the selection is not listed here.
  l.no_fragment_paths = changed_files_without_fragments(run.root, run.changed_files, run.fragments);
  return l;
}

// The run status; a run that recorded nothing is "complete" with its counters.
RunStatus run_status(const ResourceGovernor& governor, std::span<const LimitReason> extra, const PathFilter& keep) {
  if (auto s = degradation_status(governor, extra, keep)) return std::move(*s);
  RunStatus s;
  s.status = "complete";
  s.counters = governor_counters(governor);
  return s;
}

PathFilter relevance_filter(RelevanceContext ctx) {
  // The returned filter owns the context through the shared pointer, so it can outlive this call,
  // and copies of it share one context.
  auto shared = std::make_shared<RelevanceContext>(std::move(ctx));
  return [shared](std::string_view p) { return file_imports_name(*shared, p); };
}

PathFilter relevance_filter(RelevanceContext ctx, const GovernorHandle& governor) {
  auto shared = std::make_shared<RelevanceContext>(std::move(ctx));
  std::vector<std::string> paths;
  // Without a governor, or once it has stopped, nothing is read ahead; the path list stays empty
  // and the plain filter is returned.
  if (governor && !governor->stopped()) {
    StringSet seen;
    // One file can be limited more than once. The set keeps its own copy of the path before the
    // original is moved into the list.
    for (auto& f : limit_snapshot(*governor))
      if (seen.insert(f.path).second) paths.push_back(std::move(f.path));
  }
  // A single path gains nothing from a parallel loop. The context is moved out of `shared` here,
  // which is fine only because the function returns at once.
  if (paths.size() < 2) return relevance_filter(std::move(*shared));
  // 0: no, 1: yes, 2: judged when asked.
  std::vector<std::uint8_t> judged(paths.size(), 2);
  // While waiting for the loop, the calling thread may otherwise pick up unrelated outer tasks;
  // isolation restricts it to the tasks of this loop.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, paths.size(), [&](std::size_t i) {
      // Iterations can run on different worker threads, so the scope is opened inside the body and
      // not once around the loop.
      GovernorScope scope(governor);
      if (auto known = imports_without_reading(*shared, paths[i])) {
        // Each iteration writes only its own element. The elements are whole bytes because a
        // vector of bool packs neighbours together, and parallel writes to those would race.
        judged[i] = *known ? 1 : 0;
      } else if (auto text = read_quietly(*shared, paths[i])) {
        judged[i] = text_imports_name(*shared, *text) ? 1 : 0;
      }
    });
  });
  auto answers = std::make_shared<StringMap<bool>>();
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (judged[i] != 2) answers->emplace(std::move(paths[i]), judged[i] == 1);
  return [shared, answers](std::string_view p) {
    // The answers are complete before the filter is returned and only read from then on. A path
    // left at 2, or one limited after the snapshot, is not in the map and is judged on demand.
    if (auto it = answers->find(p); it != answers->end()) return it->second;
    return file_imports_name(*shared, p);
  };
}

SelectionSummary selection_summary(const ScoredSelection& selection) {
  SelectionSummary summary;
  summary.budget_tokens = selection.budget_tokens;
  summary.budget_requested = selection.requested_budget;
  summary.tau = selection.tau;
  // `tau` and both budgets are passed on as they are; the requested one stays empty when the
  // caller gave none.
  summary.gate = selection.scoped ? "admission" : "none";
  return summary;
}

// The selection must come first, since the document takes its fragments, core ids and commit
// messages from it. `run.governor` must be set, because the status step dereferences it.
RunResult assemble_context(const PreparedRun& run, std::optional<std::uint32_t> budget, std::optional<double> tau,
                           bool no_content) {
  ScoredSelection sel = score_and_select(run, budget, tau);
  RunDiagnostics d;
  d.pre_phase_ms = run.pre_phase_ms;
  d.parse_changed_ms = run.parse_changed_ms;
  d.universe_walk_ms = run.universe_walk_ms;
  d.discovery_ms = run.discovery_ms;
  d.parse_discovered_ms = run.parse_discovered_ms;
  d.tokenization_ms = run.tokenization_ms;
  d.graph_build_ms = run.graph_build_ms;
  d.scoring_ms = run.scoring_ms;
  d.selection_ms = sel.elapsed_ms;
  // A subtotal for reporting. The total below adds its three parts singly and not this sum: with
  // 5, 7 and 3 ms this is 15, and the total counts those 15 once. The total is a sum of phases, so
  // time spent between them or on rendering is not in it.
  d.scoring_selection_ms = d.graph_build_ms + d.scoring_ms + d.selection_ms;
  d.total_ms = d.pre_phase_ms + d.parse_changed_ms + d.universe_walk_ms + d.discovery_ms + d.parse_discovered_ms +
               d.tokenization_ms + d.graph_build_ms + d.scoring_ms + d.selection_ms;
  for (const auto& e : run.scoring.graph.statistics.edge_emissions_by_category) {
    d.edge_emissions_by_category.push_back({std::string(edge_category_name(e.category)), e.raw, e.deduped});
  }
  // The scored candidate fragments, not the files the walk found (those are
  // the governor's "candidate_files").
  d.candidate_count = run.scoring.candidates.size();
  d.edge_count = run.scoring.graph.edge_count();
  d.greedy_iters = sel.greedy_iters;
  const auto& st = run.scoring.graph.statistics;
  d.edges_before_cap = st.edges_before_cap;
  d.edges_dropped_by_cap = st.edges_dropped_by_cap;
  d.nodes_capped = st.nodes_capped;
  d.max_out_edges_per_node = st.max_out_edges_per_node;
  d.ppr_forward_pushes = run.scoring.forward_pushes;
  d.ppr_backward_pushes = run.scoring.reverse_pushes;
  d.stopping_certificate = sel.stopping_certificate;
  // Sampled before the document is built, so memory that only rendering needs does not show in the
  // peak.
  d.peak_rss_bytes = peak_rss_bytes();
  d.ppr_truncated = run.scoring.truncated;

  RunResult result = build_context_document(run.root, sel.fragments, no_content, run.changed_ids, sel.core_ids,
                                            run.scoring.scores, listing_of(run, sel.commit_messages));
  result.provenance = provenance_header(run.config, run.header, selection_summary(sel));
  std::vector<LimitReason> reasons = sel.limit_reasons;
  // Whether anything was redacted is known only from the finished document, so this reason joins
  // those of the selection after rendering and before the status.
  if (result.document.redactions && result.document.redactions->count > 0) {
    reasons.push_back(LimitReason::SanitizationRedaction);
  }
  result.coverage =
      run_status(*run.governor, reasons, relevance_filter(document_file_lists(run, sel.fragments), run.governor));
  result.diagnostics = std::move(d);
  return result;
}

// For a run with nothing to select from: no fragments, no selection summary in the header and no
// diagnostics. The commit messages are the run's own, as no selection has chosen among them.
// `run.governor` must be set here too.
RunResult assemble_empty_context(const PreparedRun& run) {
  std::vector<std::string> messages = run.commit_messages;
  RunResult result = build_context_document(run.root, {}, false, {}, {}, {}, listing_of(run, messages));
  result.provenance = provenance_header(run.config, run.header, std::nullopt);
  std::vector<LimitReason> reasons;
  if (result.document.redactions && result.document.redactions->count > 0) {
    reasons.push_back(LimitReason::SanitizationRedaction);
  }
  result.coverage = run_status(*run.governor, reasons, relevance_filter(document_file_lists(run, {}), run.governor));
  result.diagnostics.reset();
  return result;
}

}  // namespace vornask
