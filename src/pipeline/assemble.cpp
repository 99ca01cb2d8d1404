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

#include <fstream>
#include <iterator>

#include "base/numbers.hpp"
#include "base/tree_file.hpp"
#include "base/text.hpp"
#include "intake/candidate_files.hpp"
#include "base/core.hpp"
#include "intake/change_class.hpp"
#include "edges/discovery.hpp"
#include "edges/structural/testing.hpp"
#include "edges/base.hpp"
#include "lang/extension_sets.hpp"
#include "intake/facts/kotlin.hpp"
#include "lang/fragmentation.hpp"
#include "lang/languages.hpp"
#include "intake/parsers/tree_sitter_strategy.hpp"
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

// --- score and select

namespace {

std::uint8_t tier_of(const ChangeEntry& e) {
  if (e.change_class == ChangeClass::Mechanical || e.change_class == ChangeClass::Layout) return 3;
  if (e.change_class == ChangeClass::Generated) return 4;
  if (is_test_path(e.path)) return 1;
  static const std::set<std::string> config = {".yaml", ".yml", ".json", ".toml", ".ini", ".cfg", ".conf",
                                                ".xml",  ".properties", ".md", ".adoc", ".rst", ".txt"};
  if (config.count(lowercase_extension(std::string_view(e.path)))) return 2;
  return 0;
}

bool component_less(const std::string& a, const std::string& b) {
  auto split = [](const std::string& s) {
    std::vector<std::string_view> parts;
    std::string_view v = s;
    std::size_t start = 0;
    while (start <= v.size()) {
      auto p = v.find('/', start);
      if (p == std::string_view::npos) p = v.size();
      if (p > start) parts.push_back(v.substr(start, p - start));
      start = p + 1;
    }
    return parts;
  };
  auto x = split(a), y = split(b);
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? n : n + 1;
}

std::optional<Fragment> whole_file_candidate(const PreparedRun& run, const std::string& path, GitRepo* repo) {
  SourceText loaded = load_candidate_source(path, run.root, run.source_revisions, repo, true);
  const SourceText::Text* t = loaded.text();
  if (!t) return std::nullopt;
  std::string text = t->text;
  if (trim_unicode_white_space(text).empty()) return std::nullopt;
  std::size_t lines = line_count(text);
  if (is_generated_file(path, text, run.root.string()) && lines > 30) {
    std::string head;
    std::size_t pos = 0;
    for (int i = 0; i < 30; ++i) {
      auto nl = text.find('\n', pos);
      if (i) head += "\n";
      head += text.substr(pos, nl - pos);
      pos = nl + 1;
    }
    head += "\n# ... [" + std::to_string(lines - 30) + " more lines]";
    text = std::move(head);
    lines = line_count(text);
  }
  Fragment f;
  f.id = fragment_id(std::string_view(path), 1, static_cast<std::uint32_t>(std::max<std::size_t>(lines, 1)));
  f.identifiers = collect_regex_matches(text, TOKEN_LENGTH_LIMITS.identifier_min_len);
  f.token_count = estimate_tokens(text) + operating_limits().fragment_token_overhead;
  f.content = make_shared_str(std::move(text));
  f.kind = FragmentKind::Chunk;
  return f;
}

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
  RunScope installed(run.governor, run.timeout_secs);
  ScoredSelection sel;
  sel.requested_budget = budget;
  std::uint32_t b;
  if (budget) {
    b = *budget;
  } else {
    double sum = 0;
    for (const auto& f : run.fragments)
      if (run.changed_ids.count(f.id)) sum += std::min<std::uint32_t>(f.token_count, 1500);
    double x = std::clamp(sum * 3.0, 0.0, 4294967295.0);
    std::uint64_t xi = static_cast<std::uint64_t>(x);
    b = static_cast<std::uint32_t>(std::min<std::uint64_t>(xi, 48000));
    if (xi < 8000) b = 8000;
  }
  sel.budget_tokens = b;

  std::vector<std::string> subjects;
  std::uint64_t total = 0;
  for (const auto& m : run.commit_messages) {
    std::string_view first = std::string_view(m).substr(0, m.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    subjects.emplace_back(trim_unicode_white_space(first));
    total += text_tokens(subjects.back()) + 1;
  }
  std::uint64_t cap = b / 10;
  for (std::size_t i = 0; i < run.commit_messages.size(); ++i) {
    std::string trimmed(trim_unicode_white_space(run.commit_messages[i]));
    if (trimmed == subjects[i]) continue;
    std::int64_t d = std::max<std::int64_t>(
        0, static_cast<std::int64_t>(text_tokens(run.commit_messages[i])) - text_tokens(subjects[i]));
    if (total + static_cast<std::uint64_t>(d) > cap) break;
    total += static_cast<std::uint64_t>(d);
    subjects[i] = trimmed;
  }
  std::string joined;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    if (i) joined += "\n";
    joined += subjects[i];
  }
  std::int64_t m = text_tokens(joined);
  std::int64_t c = run.commit_message ? text_tokens(*run.commit_message) : 0;
  std::int64_t reserve = std::max<std::int64_t>(0, m - c) + run.header_overhead + 8 * static_cast<std::int64_t>(run.changed_files.size());
  sel.fragment_budget = static_cast<std::uint32_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(b) - reserve));
  sel.commit_messages = std::move(subjects);

  TierMap tiers;
  for (std::size_t i = 0; i < std::min(run.change_entries.size(), run.changed_files.size()); ++i) {
    tiers[run.changed_files[i]] = tier_of(run.change_entries[i]);
  }

  PathSet scope = paths_of(run.scoring.admission.strong_admitted);
  PathSet extra = paths_of(run.scoring.admission.weighted_admitted);
  SelectionInputs in;
  in.root = run.root.string();
  in.fragments = &run.fragments;
  in.candidates = &run.scoring.candidates;
  in.graph = &run.scoring.graph;
  in.relevance = &run.scoring.scores;
  in.scope_paths = run.scoring.admission.strong_admitted ? &scope : nullptr;
  in.extra_scope_paths = run.scoring.admission.weighted_admitted ? &extra : nullptr;
  in.changed_ids = &run.changed_ids;
  in.needs = &run.needs;
  in.excerpts = &run.excerpts;
  in.tiers = &tiers;
  in.line_weights = &run.seed_weights;
  in.tau = tau;
  in.budget = sel.fragment_budget;
  in.boltzmann = run.scoring_params.boltzmann_objective;
  SelectionOutcome out = run_selection(in);
  sel.fragments = std::move(out.fragments);
  sel.core_ids = std::move(out.core_ids);
  sel.greedy_iters = out.greedy_iters;
  sel.stopping_certificate = out.stopping_certificate;
  sel.tau = out.tau;
  sel.file_admission = out.scoped;
  std::uint64_t used = 0;
  for (const auto& f : sel.fragments) used += f.token_count;
  std::uint64_t remaining = used >= sel.fragment_budget ? 0 : sel.fragment_budget - used;

  // ensure_changed: one fragment for every changed file the selection missed.
  {
    std::optional<GitRepo> repo;
    repo.emplace(GitRepo::open(run.root));
    auto phase_start = RunClock::now();
    StringSet selected_paths;
    for (const auto& f : sel.fragments) selected_paths.insert(f.id.path());
    std::vector<std::string> missing;
    for (const auto& p : run.changed_files)
      if (!selected_paths.count(p)) missing.push_back(p);
    std::stable_sort(missing.begin(), missing.end(), component_less);
    StringMap<std::vector<Fragment>> groups;
    StringSet missing_set(missing.begin(), missing.end());
    for (const auto& f : run.fragments)
      if (missing_set.count(f.id.path())) groups[f.id.path()].push_back(f);
    for (const auto& [id, f] : run.excerpts)
      if (missing_set.count(f.id.path())) groups[f.id.path()].push_back(f);
    FragmentIdSet taken;
    for (const auto& f : sel.fragments) taken.insert(f.id);
    IntervalIndex index;
    for (const auto& f : sel.fragments) insert_fragment_id(index, f.id);
    for (const auto& path : missing) {
      std::vector<Fragment> cands;
      if (auto g = groups.find(path); g != groups.end() && !g->second.empty()) {
        cands = g->second;
      } else if (auto w = whole_file_candidate(run, path, repo ? &*repo : nullptr)) {
        cands.push_back(std::move(*w));
      } else {
        continue;
      }
      auto key = [&](const Fragment& f) {
        if (run.changed_ids.count(f.id)) return 0;
        if (f.kind == FragmentKind::Excerpt || sel.core_ids.count(f.id)) return 1;
        return 2;
      };
      std::stable_sort(cands.begin(), cands.end(), [&](const Fragment& a, const Fragment& b) {
        int ka = key(a), kb = key(b);
        if (ka != kb) return ka < kb;
        return a.token_count < b.token_count;
      });
      const Fragment* pick = nullptr;
      for (const auto& f : cands) {
        if (f.token_count == 0 || f.token_count > remaining) continue;
        if (!taken.empty() && taken.count(f.id)) continue;
        pick = &f;
        break;
      }
      if (!pick) continue;
      if (overlaps(index, pick->id.path(), pick->id.start_line(), pick->id.end_line())) continue;
      remaining = remaining > pick->token_count ? remaining - pick->token_count : 0;
      taken.insert(pick->id);
      insert_fragment_id(index, pick->id);
      sel.fragments.push_back(*pick);
    }
    repo.reset();
    // Set at all is enough: an empty or undecodable value still asks for the trace.
    if (std::getenv("VORNASK_TRACE_BUILDERS") != nullptr) {
      std::fprintf(stderr, "selection ensure_changed: %.1fs\n", ms_between(phase_start, RunClock::now()) / 1000.0);
    }
  }

  if (auto dump = provenance_dump_path()) {
    ProvenanceDumpInput in2;
    in2.root = run.root;
    in2.candidates = &run.scoring.candidates;
    in2.relevance = &run.scoring.scores;
    in2.changed_ids = &run.changed_ids;
    in2.graph = &run.scoring.graph;
    in2.discovered_by = &run.discovered_by;
    (void)write_provenance_dump(in2, sel.fragments, *dump);
  }
  for (const auto& f : sel.fragments)
    if (f.kind == FragmentKind::Excerpt) sel.core_ids.insert(f.id);

  if (!run.fragments.empty()) {
    StringSet all_paths, chosen;
    for (const auto& f : run.fragments) all_paths.insert(f.id.path());
    for (const auto& f : sel.fragments) chosen.insert(f.id.path());
    for (const auto& p : run.changed_files) {
      if (all_paths.count(p) && !chosen.count(p)) {
        sel.limit_reasons = {LimitReason::EvidenceBudgetExceeded};
        break;
      }
    }
  }
  sel.elapsed_ms = ms_between(start, RunClock::now());
  return sel;
}

// --- assemble

StringSet changed_files_without_fragments(const fs::path& root, const std::vector<std::string>& changed,
                                          const std::vector<Fragment>& fragments) {
  StringSet paths;
  for (const auto& f : fragments) paths.insert(f.id.path());
  StringSet out;
  for (const auto& c : changed)
    if (!paths.count(c)) out.insert(relative_path_string(root, c));
  return out;
}

RelevanceContext document_file_lists(const PreparedRun& run, const std::vector<Fragment>& selected) {
  RelevanceContext ctx;
  ctx.root = run.root.string();
  ctx.names = module_stem_keys(run.changed_files);
  ctx.source = run.governor ? current_source_snapshot(*run.governor) : nullptr;
  for (const auto& c : run.changed_files) ctx.paths.insert(relative_path_string(run.root, c));
  for (const auto& f : selected) ctx.paths.insert(relative_path_string(run.root, f.id.path()));
  return ctx;
}

bool file_imports_name(const RelevanceContext& ctx, std::string_view path) {
  if (ctx.paths.count(std::string(path))) return true;
  if (ctx.names.empty()) return false;
  if (!code_extensions().count(lowercase_extension(std::string_view(path)))) return false;
  auto text = read_snapshot_file(ctx.source, ctx.root, join_path(ctx.root, std::string(path)));
  if (!text) return false;
  std::string t = utf8_lossy(*text);
  std::string_view v = t;
  std::size_t start = 0;
  while (start <= v.size()) {
    auto nl = v.find('\n', start);
    if (nl == std::string_view::npos) nl = v.size();
    std::string_view line = v.substr(start, nl - start);
    start = nl + 1;
    line = trim_unicode_white_space_front(line);
    bool import = line.starts_with("import ") || line.starts_with("from ") || line.starts_with("use ") ||
                  line.starts_with("mod ") || line.starts_with("#include") || line.starts_with("require");
    if (!import) continue;
    std::size_t k = 0;
    std::string word;
    auto flush = [&]() {
      bool hit = !word.empty() && std::find(ctx.names.begin(), ctx.names.end(), word) != ctx.names.end();
      word.clear();
      return hit;
    };
    while (k < line.size()) {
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
    if (flush()) return true;
  }
  return false;
}

namespace {

std::uint64_t peak_rss_bytes() {
  struct rusage u {};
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
  auto shared = std::make_shared<RelevanceContext>(std::move(ctx));
  return [shared](std::string_view p) { return file_imports_name(*shared, p); };
}

SelectionSummary selection_summary(const ScoredSelection& selection) {
  SelectionSummary summary;
  summary.budget_tokens = selection.budget_tokens;
  summary.budget_requested = selection.requested_budget;
  summary.tau = selection.tau;
  summary.gate = selection.file_admission ? "admission" : "none";
  return summary;
}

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
  d.scoring_selection_ms = d.graph_build_ms + d.scoring_ms + d.selection_ms;
  d.total_ms = d.pre_phase_ms + d.parse_changed_ms + d.universe_walk_ms + d.discovery_ms + d.parse_discovered_ms +
               d.tokenization_ms + d.graph_build_ms + d.scoring_ms + d.selection_ms;
  for (const auto& e : run.scoring.graph.statistics.edge_emissions_by_category) {
    d.edge_emissions_by_category.push_back({std::string(edge_category_name(e.category)), e.raw, e.deduped});
  }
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
  d.peak_rss_bytes = peak_rss_bytes();
  d.ppr_truncated = run.scoring.truncated;

  RunResult result = build_context_document(run.root, sel.fragments, no_content, run.changed_ids, sel.core_ids,
                                            run.scoring.scores, listing_of(run, sel.commit_messages));
  result.provenance = provenance_header(run.config, run.header, selection_summary(sel));
  std::vector<LimitReason> reasons = sel.limit_reasons;
  if (result.document.redactions && result.document.redactions->count > 0) {
    reasons.push_back(LimitReason::SanitizationRedaction);
  }
  result.coverage = run_status(*run.governor, reasons, relevance_filter(document_file_lists(run, sel.fragments)));
  result.diagnostics = std::move(d);
  return result;
}

RunResult assemble_empty_context(const PreparedRun& run) {
  std::vector<std::string> messages = run.commit_messages;
  RunResult result = build_context_document(run.root, {}, false, {}, {}, {}, listing_of(run, messages));
  result.provenance = provenance_header(run.config, run.header, std::nullopt);
  std::vector<LimitReason> reasons;
  if (result.document.redactions && result.document.redactions->count > 0) {
    reasons.push_back(LimitReason::SanitizationRedaction);
  }
  result.coverage = run_status(*run.governor, reasons, relevance_filter(document_file_lists(run, {})));
  result.diagnostics.reset();
  return result;
}

}  // namespace vornask
