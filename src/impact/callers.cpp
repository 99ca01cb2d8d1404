// The callers of one changed definition: graph neighbours, fragments whose
// identifier tokens hold its name, pytest fixture users and the Kotlin and Go
// models' call sites, each classified and kept or dropped, then attributed
// to the named definition they sit in and merged per caller. Outside the
// Kotlin and Go models and the bindings that resolve a call, a caller is found
// by name only: a fragment that names a definition of the same name elsewhere
// is a candidate until its binding says otherwise.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "bindings/js_py_bindings.hpp"
#include "bindings/kotlin/kotlin_bindings.hpp"
#include "impact/caller_evidence.hpp"
#include "impact/definition_shape.hpp"
#include "lang/test_paths.hpp"
#include "pipeline/pipeline.hpp"
#include "run/resource.hpp"
#include "syntax/tree_sitter.hpp"

namespace vornask {
namespace {

struct CallerRecord {
  const Fragment* fragment = nullptr;
  double weight = 0.0;
  std::uint8_t tag = 3;
  std::optional<std::string> reason;
  CallerRelation relation = CallerRelation::Call;
  std::vector<std::uint32_t> sites;
};

CallerRecord bound_record(const Fragment* f, double weight, BestBinding binding) {
  CallerRecord r;
  r.fragment = f;
  r.weight = weight;
  const bool resolved = binding.state && binding.state->kind == BindingState::Kind::Resolved;
  r.tag = resolved ? 2 : 1;
  if (!resolved && binding.state && !binding.state->label.empty()) r.reason = std::string(binding.state->label);
  r.relation = binding.references_only ? CallerRelation::Reference : CallerRelation::Call;
  r.sites = std::move(binding.lines);
  return r;
}

bool extension_in(std::string_view path, std::initializer_list<std::string_view> wanted) {
  const std::string ext = lowercase_extension(path);
  return std::find(wanted.begin(), wanted.end(), ext) != wanted.end();
}

std::uint32_t span(const Fragment* f) { return f->id.end_line() - f->id.start_line(); }

// The fragments whose identifier tokens hold `lower`, in the index's order;
// a file whose tokens lack it is passed over whole.
std::vector<ImpactRun::NamingFragment> fragments_naming_name(const RunIndexes& indexes, std::string_view lower) {
  std::vector<ImpactRun::NamingFragment> out;
  for (const auto& [path, fragments] : indexes.fragments_by_path) {
    auto tokens = indexes.tokens_by_path.find(path);
    if (tokens == indexes.tokens_by_path.end() || !tokens->second.contains(lower)) continue;
    for (const Fragment* f : fragments)
      if (f->identifiers.contains(lower)) out.push_back({&path, f});
  }
  return out;
}

// The fragments outside `own_path` whose identifier tokens hold `lower`, in
// the index's order.
template <class Visit>
void for_each_fragment_naming(ImpactRun& run, std::string_view own_path, const std::string& lower, Visit&& visit) {
  auto known = run.fragments_naming.find(lower);
  if (known == run.fragments_naming.end())
    known = run.fragments_naming.emplace(lower, fragments_naming_name(run.indexes, lower)).first;
  for (const auto& [path, f] : known->second)
    if (*path != own_path) visit(f);
}

bool within(const Fragment& inner, const Fragment& outer) {
  return inner.id.path() == outer.id.path() && inner.id.start_line() >= outer.id.start_line() &&
         inner.id.end_line() <= outer.id.end_line();
}

}  // namespace

// The uses of names across the run's Kotlin files, gathered once: a caller
// search for a Kotlin target looks its names up here instead of walking
// every file's references, and the override search only reads the files that
// declare an override of the name.
struct KotlinSiteIndex {
  // The analysed Kotlin files, by path bytes, with their facts (none when a
  // file has none).
  std::vector<std::string> paths;
  std::vector<std::shared_ptr<const KotlinFileFacts>> facts;
  // Name → (file, line) of each reference, in file order and then the
  // order of the file's references, kept in one of kShards maps by the
  // name's hash so that the maps are filled side by side.
  static constexpr std::size_t kShards = 64;
  static std::size_t shard_of(std::string_view name) { return StringHash{}(name) >> 58; }
  std::array<StringMap<std::vector<std::pair<std::uint32_t, std::uint32_t>>>, kShards> uses;
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>* uses_of(std::string_view name) const {
    const auto& shard = uses[shard_of(name)];
    auto it = shard.find(name);
    return it == shard.end() ? nullptr : &it->second;
  }
  // Files with an import under an alias: they may call a target by other names.
  std::vector<std::uint32_t> aliasing_files;
  // Name → files declaring a member override of that name, ascending.
  StringMap<std::vector<std::uint32_t>> overriding_files;
};

namespace {

// Made once the run's files are all analysed; none when the run stops
// while it is made.
const KotlinSiteIndex* kotlin_site_index(ImpactRun& run, std::vector<std::string> paths) {
  auto index = std::make_shared<KotlinSiteIndex>();
  KotlinBindings& kotlin = kotlin_bindings(run);
  index->paths = std::move(paths);
  index->facts.reserve(index->paths.size());
  // Reading the files and finding their facts is most of the work, and
  // each file's is its own: they are read side by side into the run's pool,
  // where the loop below finds them.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, index->paths.size(), [&](std::size_t i) {
      RunScope installed(run.governor_handle, run.prepared.timeout_secs);
      if (run.governor.stopped()) return;
      KotlinBindings reader(kotlin.root(), kotlin.source());
      reader.share_file_facts(run.kotlin_facts);
      reader.file_facts(index->paths[i]);
    });
  });
  for (std::size_t i = 0; i < index->paths.size(); ++i) {
    if (!poll_governor(run.governor)) return nullptr;
    auto facts = kotlin.file_facts(index->paths[i]);
    const auto file = static_cast<std::uint32_t>(i);
    if (facts) {
      if (std::any_of(facts->imports.begin(), facts->imports.end(), [](const KotlinImport& imp) { return imp.alias.has_value(); }))
        index->aliasing_files.push_back(file);
      for (const auto& d : facts->declarations) {
        if (d.enclosing_types.empty() || !d.is_override) continue;
        auto& files = index->overriding_files[d.name];
        if (files.empty() || files.back() != file) files.push_back(file);
      }
    }
    index->facts.push_back(std::move(facts));
  }
  // The references, hundreds of thousands in a large project, go to their
  // names' maps side by side: each map takes its names' uses in file order.
  // Each file's references are first grouped by map, so a map's task reads
  // only its own.
  constexpr std::size_t kShards = KotlinSiteIndex::kShards;
  struct Grouped {
    std::vector<std::uint32_t> order;  // positions among the file's references, by map
    std::array<std::uint32_t, kShards + 1> offsets{};
  };
  std::vector<Grouped> grouped(index->facts.size());
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, index->facts.size(), [&](std::size_t i) {
      if (!index->facts[i]) return;
      const auto& refs = index->facts[i]->references;
      std::vector<std::uint8_t> shard(refs.size());
      Grouped& g = grouped[i];
      for (std::size_t k = 0; k < refs.size(); ++k) {
        shard[k] = static_cast<std::uint8_t>(KotlinSiteIndex::shard_of(refs[k].name));
        ++g.offsets[shard[k] + 1];
      }
      for (std::size_t s = 0; s < kShards; ++s) g.offsets[s + 1] += g.offsets[s];
      g.order.resize(refs.size());
      std::array<std::uint32_t, kShards> fill;
      std::copy(g.offsets.begin(), g.offsets.end() - 1, fill.begin());
      for (std::size_t k = 0; k < refs.size(); ++k) g.order[fill[shard[k]]++] = static_cast<std::uint32_t>(k);
    });
    tbb::parallel_for(std::size_t{0}, kShards, [&](std::size_t s) {
      auto& uses = index->uses[s];
      for (std::size_t i = 0; i < grouped.size(); ++i) {
        if (!index->facts[i]) continue;
        const auto& refs = index->facts[i]->references;
        const Grouped& g = grouped[i];
        for (std::uint32_t at = g.offsets[s]; at < g.offsets[s + 1]; ++at) {
          const KotlinReference& ref = refs[g.order[at]];
          uses[ref.name].emplace_back(static_cast<std::uint32_t>(i), ref.line);
        }
      }
    });
  });
  run.kotlin_sites = index;
  return index.get();
}

constexpr std::uint32_t kNotJudged = std::numeric_limits<std::uint32_t>::max();

class CallerSearch {
 public:
  CallerSearch(ImpactRun& run, const Fragment& target)
      : run_(run),
        target_(target),
        rel_(relative_path_of(run, target)),
        diff_{run.prepared, run.changed_paths, run.indexes.changed_ranges},
        context_{target, std::nullopt, target_is_resolvable(target), false, {}} {
    if (target.symbol) context_.name = std::string(name_before_bracket(*target.symbol));
    if (auto it = run.indexes.fragments_by_path.find(rel_); it != run.indexes.fragments_by_path.end())
      file_ = &it->second;
    if (file_) context_.member = is_member_definition(target, *file_);
    std::string stem = file_stem_of(rel_);
    if (is_valid_utf8(stem)) context_.stem = std::move(stem);
    ambiguous_ = target_is_ambiguous(run, target);
  }

  TargetCallers run() {
    graph_neighbours();
    token_scan();
    drop_inside_diff();
    fixture_users_of_target();
    // Only what is already kept: a neighbour dropped for the shape of its
    // edge (a similarity edge is not semantic) can still be a call site the
    // Kotlin or Go model finds.
    for (const auto& r : records_) considered_.insert(r.fragment->id);
    if (extension_in(rel_, {".kt", ".kts"})) kotlin_sites();
    if (extension_in(rel_, {".go"})) go_sites();
    attribute();
    drop_inside_diff();
    return build();
  }

 private:
  bool in_diff(const Fragment& f) const {
    return fragment_changed_or_in_diff(diff_, run_.adjacent_only, run_.symbol_run(), f.id);
  }
  void drop(std::string_view label) { ++dropped_[std::string(label)]; }
  const Fragment* known(const FragmentId& id) const {
    auto it = run_.indexes.fragment_by_id.find(id);
    return it == run_.indexes.fragment_by_id.end() ? nullptr : it->second;
  }
  const std::vector<const Fragment*>* file_of(std::string_view rel) const {
    auto it = run_.indexes.fragments_by_path.find(rel);
    return it == run_.indexes.fragments_by_path.end() ? nullptr : &it->second;
  }
  void keep_verdict(const Fragment* f, double weight, CallerVerdict v) {
    if (v.tag == 4) return drop(v.reason);
    if (v.tag == 3) {
      records_.push_back(CallerRecord{f, weight, 3, std::nullopt, CallerRelation::Call, {}});
      return;
    }
    records_.push_back(bound_record(f, weight, std::move(v.binding)));
  }

  // A signature stands for the definition of the same path and first line.
  const Fragment* definition_for(const Fragment* f) const {
    if (!is_signature_kind(f->kind)) return f;
    const auto* file = file_of(relative_path_of(run_, *f));
    if (!file) return f;
    const Fragment* best = nullptr;
    for (const Fragment* c : *file)
      if (!is_signature_kind(c->kind) && c->id.start_line() == f->id.start_line() &&
          c->id.end_line() >= f->id.end_line() && (!best || span(c) < span(best)))
        best = c;
    return best ? best : f;
  }

  void graph_neighbours() {
    const ProjectGraph& graph = run_.prepared.scoring.graph;
    const auto t = graph.node_of(target_.id);
    if (!t || !graph.forward) return;
    const auto name = context_.name.value_or("");
    const AdjacencyRows& rows = *graph.forward;
    const std::vector<const Fragment*>& by_node = fragments_by_node(run_);
    const std::uint32_t first = rows.offsets[*t], last = rows.offsets[*t + 1];
    // Each neighbour's fragment (a signature's definition), and the binding
    // judgements the loop will ask, made first and side by side.
    std::vector<const Fragment*> fragments(last - first, nullptr);
    std::vector<const Fragment*> judged;
    std::vector<std::uint32_t> judged_at(last - first, kNotJudged);
    for (std::uint32_t k = first; k < last; ++k) {
      const Fragment* f = by_node[rows.targets[k]];
      if (f) f = definition_for(f);
      fragments[k - first] = f;
      if (!ambiguous_ && f && !within(*f, target_) && context_.resolvable &&
          shares_binding_model(f->id.path(), target_.id.path()) && f->kind != FragmentKind::Excerpt &&
          !is_import_block(*f->content)) {
        judged_at[k - first] = static_cast<std::uint32_t>(judged.size());
        judged.push_back(f);
      }
    }
    std::vector<BestBinding> bindings = resolve_caller_bindings(run_, target_, name, judged);
    for (std::uint32_t k = first; k < last; ++k) {
      const std::uint32_t x = rows.targets[k];
      const double weight = rows.weights[k];
      neighbours_.insert(graph.node(x));
      const Fragment* f = fragments[k - first];
      if (f && in_diff(*f)) changed_neighbours_.insert(f->id);
      if (ambiguous_) {
        drop("ambiguous_name");
        continue;
      }
      if (f && within(*f, target_)) {
        drop("own_body");
        continue;
      }
      if (judged_at[k - first] != kNotJudged) {
        // What the model judges it may call stays a candidate, whatever the
        // shape of the edge: a similarity edge says nothing against a call.
        BestBinding& b = bindings[judged_at[k - first]];
        if (b.state) {
          records_.push_back(bound_record(f, weight, std::move(b)));
          continue;
        }
      }
      const GraphEdgeAt back = edge_at(graph, x, *t);
      if (back.category != static_cast<std::uint8_t>(EdgeCategory::Semantic)) {
        drop("not_semantic");
        continue;
      }
      if (back.weight <= weight) {
        drop("not_forward");
        continue;
      }
      if (!f) {
        drop("unknown_fragment");
        continue;
      }
      keep_verdict(f, weight, classify_caller(run_, context_, *f));
    }
  }

  void token_scan() {
    if (ambiguous_ || !context_.name || extension_in(rel_, {".kt", ".kts", ".go"})) return;
    const std::string lower = unicode_lowercase(*context_.name);
    // The fragments are classified first, each on its own, then kept in
    // their order.
    std::vector<const Fragment*> scanned;
    auto scan = [&](const Fragment* f) {
      if (!neighbours_.contains(f->id)) scanned.push_back(f);
    };
    for_each_fragment_naming(run_, rel_, lower, scan);
    // Uses in the target's own file are otherwise found only through the
    // graph, whose edges a large run thins out; where a binding model judges
    // each use, those fragments are scanned by name too.
    if (file_ && binding_language_of_path(rel_) != BindingLanguage::NoBinding)
      for (const Fragment* f : *file_)
        if (f->id != target_.id && !within(*f, target_) && !within(target_, *f) && f->identifiers.contains(lower))
          scan(f);
    std::vector<CallerVerdict> verdicts = classify_callers(run_, context_, scanned);
    for (std::size_t k = 0; k < scanned.size(); ++k) {
      const Fragment* f = scanned[k];
      if (verdicts[k].tag != 4 && in_diff(*f)) changed_neighbours_.insert(f->id);
      keep_verdict(f, 0.0, std::move(verdicts[k]));
    }
  }

  bool is_test_fragment(const Fragment& f) const { return is_test_path(relative_path_of(run_, f)); }

  void drop_inside_diff() {
    const auto before = records_.size();
    std::erase_if(records_, [&](const CallerRecord& r) {
      if (!in_diff(*r.fragment)) return false;
      if (r.tag != 3 && is_test_fragment(*r.fragment)) tested_in_diff_ = true;
      return true;
    });
    const auto removed = before - records_.size();
    if (removed > 0) {
      dropped_["inside_the_diff"] += removed;
      called_in_diff_ = true;
    }
  }

  bool is_fixture() const {
    if (!context_.name || !rel_.ends_with(".py")) return false;
    for (std::string_view line : split_at_char(*target_.content, '\n')) {
      line = trim_unicode_white_space_front(line);
      if (line.empty() || line.front() != '@') break;
      while (!line.empty() && line.front() == '@') line.remove_prefix(1);
      if (line.starts_with("pytest.fixture") || line.starts_with("fixture")) return true;
    }
    return false;
  }

  void fixture_users_of_target() {
    if (!is_fixture()) return;
    FragmentIdSet skip;
    for (const auto& r : records_) skip.insert(r.fragment->id);
    const ProjectGraph& graph = run_.prepared.scoring.graph;
    for (const auto& [user, line] : fixture_users(run_, target_, skip)) {
      if (in_diff(*user)) continue;
      CallerRecord r{user, edge_weight_between(graph, user->id, target_.id).value_or(0.0), 2, std::nullopt,
                     CallerRelation::Reference, {line}};
      records_.push_back(std::move(r));
    }
  }

  std::vector<std::string> analysed_paths(std::initializer_list<std::string_view> extensions) const {
    std::vector<std::string> out;
    for (const auto& [path, fragments] : run_.indexes.fragments_by_path)
      if (extension_in(path, extensions)) out.push_back(path);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The innermost analysed fragment of the file holding the line.
  const Fragment* innermost_at(const std::vector<const Fragment*>& file, std::uint32_t line) const {
    const Fragment* best = nullptr;
    for (const Fragment* f : file) {
      if (f->kind == FragmentKind::Excerpt || is_signature_kind(f->kind)) continue;
      if (f->id.start_line() > line || f->id.end_line() < line) continue;
      if (!best || span(f) < span(best)) best = f;
    }
    return best;
  }

  void model_sites(const std::string& path, std::vector<std::uint32_t> lines) {
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    const auto* file = file_of(path);
    if (!file) return;
    const std::string name = context_.name.value_or("");
    for (std::uint32_t line : lines) {
      const Fragment* f = innermost_at(*file, line);
      if (!f || within(*f, target_)) continue;
      if (in_diff(*f)) {
        called_in_diff_ = true;
        if (!tested_in_diff_ && is_test_fragment(*f) && resolve_caller_binding(run_, *f, target_, name).state)
          tested_in_diff_ = true;
        continue;
      }
      if (!considered_.insert(f->id).second) continue;
      BestBinding b = resolve_caller_binding(run_, *f, target_, name);
      if (b.state) records_.push_back(bound_record(f, 0.0, std::move(b)));
    }
  }

  void kotlin_sites() {
    auto declaration = kotlin_declaration_of(run_, target_);
    if (!declaration) return;
    KotlinBindings& kotlin = kotlin_bindings(run_);
    if (!poll_governor(run_.governor)) return;
    const KotlinSiteIndex* built =
        run_.kotlin_sites ? run_.kotlin_sites.get() : kotlin_site_index(run_, analysed_paths({".kt", ".kts"}));
    if (!built) return;
    const KotlinSiteIndex& index = *built;
    // The names a file can call the target by are its own name everywhere,
    // and in a file importing it under an alias that alias too.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> uses;
    auto add_uses = [&](const std::string& name, std::optional<std::uint32_t> only) {
      const auto* found = index.uses_of(name);
      if (!found) return;
      for (const auto& use : *found)
        if (!only || use.first == *only) uses.push_back(use);
    };
    const std::vector<std::string> everywhere = kotlin_call_names({}, *declaration);
    for (const std::string& name : everywhere) add_uses(name, std::nullopt);
    for (std::uint32_t file : index.aliasing_files)
      for (const std::string& name : kotlin_call_names(index.facts[file]->imports, *declaration))
        if (std::find(everywhere.begin(), everywhere.end(), name) == everywhere.end()) add_uses(name, file);
    std::sort(uses.begin(), uses.end());
    for (std::size_t i = 0; i < uses.size();) {
      if (!poll_governor(run_.governor)) return;
      const std::uint32_t file = uses[i].first;
      std::vector<std::uint32_t> lines;
      for (; i < uses.size() && uses[i].first == file; ++i) lines.push_back(uses[i].second);
      model_sites(index.paths[file], std::move(lines));
    }
    if (declaration->declaration.enclosing_types.empty()) return;
    std::vector<std::string> overriding;
    if (auto it = index.overriding_files.find(declaration->declaration.name); it != index.overriding_files.end())
      for (std::uint32_t file : it->second) overriding.push_back(index.paths[file]);
    const ProjectGraph& graph = run_.prepared.scoring.graph;
    FragmentIdSet seen;
    for (const KotlinMember& over : kotlin_overrides_of(kotlin, *declaration, overriding)) {
      const auto* file = file_of(over.path);
      if (!file) continue;
      for (const Fragment* f : *file) {
        if (!f->symbol || name_before_bracket(*f->symbol) != over.declaration.name) continue;
        const std::uint32_t line = over.declaration.start_line;
        if (f->id.start_line() > line || f->id.end_line() < line || !seen.insert(f->id).second) continue;
        records_.push_back(CallerRecord{f, edge_weight_between(graph, f->id, target_.id).value_or(0.0), 2,
                                        std::nullopt, CallerRelation::Implementation, {line}});
      }
    }
  }

  void go_sites() {
    auto go_target = go_target_of(run_, target_);
    if (!go_target) return;
    GoBindings& go = go_bindings(run_);
    for (const auto& path : analysed_paths({".go"})) {
      if (!poll_governor(run_.governor)) return;
      auto facts = go_file_bindings(go, path);
      if (!facts || !go_target_visibility(go, path, *facts, *go_target)) continue;
      std::vector<std::uint32_t> lines;
      for (const auto& ref : facts->references)
        if (ref.name == go_target->name) lines.push_back(ref.line);
      model_sites(path, std::move(lines));
    }
  }

  // An anonymous function or a variable speaks for the named definition it
  // sits in; an arrow function for the constant it is assigned to.
  void attribute() {
    for (CallerRecord& r : records_) {
      const Fragment& f = *r.fragment;
      const bool anonymous = f.kind == FragmentKind::Function && !f.symbol;
      if (!anonymous && f.kind != FragmentKind::Variable) continue;
      const auto* file = file_of(relative_path_of(run_, f));
      if (!file) continue;
      const Fragment* best = nullptr;
      for (const Fragment* c : *file) {
        if (c == &f || !c->symbol) continue;
        const bool fits = c->kind == FragmentKind::Function || (anonymous && c->kind == FragmentKind::Variable);
        if (!fits || c->id.start_line() > f.id.start_line() || c->id.end_line() < f.id.end_line()) continue;
        if (!best || span(c) < span(best)) best = c;
      }
      if (best) r.fragment = best;
    }
  }

  TargetCallers build() {
    struct Merged {
      const Fragment* fragment;
      double weight = 0.0;
      std::optional<CallerRecord> classification;
    };
    FragmentIdMap<std::size_t> position;
    std::vector<Merged> merged;
    for (CallerRecord& r : records_) {
      auto [it, inserted] = position.try_emplace(r.fragment->id, merged.size());
      if (inserted) merged.push_back(Merged{r.fragment, 0.0, std::nullopt});
      Merged& m = merged[it->second];
      m.weight = r.weight;
      if (r.tag != 3) m.classification = std::move(r);
    }
    std::vector<const Fragment*> fragments;
    for (const auto& m : merged) fragments.push_back(m.fragment);
    fragments = keep_innermost_fragments(std::move(fragments));

    find_tests_holding_for_links(run_, fragments);
    TargetCallers out;
    out.called_in_diff = called_in_diff_;
    out.tested_in_diff = tested_in_diff_;
    for (const Fragment* f : fragments) {
      const Merged& m = merged[position.at(f->id)];
      ImpactCaller c;
      c.path = relative_path_of(run_, *f);
      c.lines = f->id.lines().text();
      c.symbol = f->symbol;
      if (auto link = static_test_links(run_, *f)) {
        c.tested_by = run_relative_path(run_.prepared, link->tested_by);
        c.tested_via = link->tested_via;
      } else {
        c.registered_by = registered_entry_points(run_, *f);
      }
      if (is_untested(c)) c.file_tested = file_tested(c.path);
      if (m.classification) {
        const CallerRecord& r = *m.classification;
        c.evidence = r.tag == 2 ? CallerEvidence::Resolved : CallerEvidence::Candidate;
        c.relation = r.relation;
        if (r.tag == 1) c.reason = r.reason;
        c.sites = r.sites;
      } else {
        c.evidence = CallerEvidence::Name;
        c.relation = CallerRelation::Call;
      }
      c.weight = std::round(m.weight * 1000.0) / 1000.0;
      out.callers.push_back(std::move(c));
    }
    out.callers = merge_callers(std::move(out.callers));
    std::stable_sort(out.callers.begin(), out.callers.end(), [](const ImpactCaller& a, const ImpactCaller& b) {
      if (a.weight != b.weight) return a.weight > b.weight;
      if (a.path != b.path) return a.path < b.path;
      return a.lines < b.lines;
    });
    return out;
  }

  bool file_tested(const std::string& path) {
    if (run_.indexes.test_file_links.contains(path)) return true;
    if (auto it = run_.file_tested.find(path); it != run_.file_tested.end()) return it->second;
    const bool tested = some_test_file_depends_on(run_, path);
    run_.file_tested.emplace(path, tested);
    return tested;
  }

  ImpactRun& run_;
  const Fragment& target_;
  std::string rel_;
  DiffContext diff_;
  ClassifyContext context_;
  const std::vector<const Fragment*>* file_ = nullptr;
  bool ambiguous_ = false;
  bool called_in_diff_ = false;
  bool tested_in_diff_ = false;
  std::vector<CallerRecord> records_;
  FragmentIdSet neighbours_;
  FragmentIdSet changed_neighbours_;
  FragmentIdSet considered_;
  // Why candidates were dropped; counted for this target, never reported.
  StringMap<std::uint64_t> dropped_;
};

}  // namespace

TargetCallers find_target_callers(ImpactRun& run, const Fragment& target) { return CallerSearch(run, target).run(); }

void read_caller_sites_ahead(ImpactRun& run) {
  // The JavaScript/TypeScript and Python binding model reads each candidate
  // caller's text with its literals and comments masked and its file's
  // import table, one candidate at a time. Both depend on nothing the search
  // decides, so the candidates a search can reach are read side by side
  // first: the graph's neighbours of each target and the fragments naming
  // it. What cannot be read without a word to the run is left to the search.
  const ProjectGraph& graph = run.prepared.scoring.graph;
  // Many targets share candidates: each is kept once.
  std::vector<const Fragment*> sites;
  std::unordered_set<const Fragment*> kept;
  {
    // The fragments naming each target's name are found side by side, once
    // per name.
    StringSet wanted;
    for (const Fragment* target : run.targets)
      if (target->symbol && binding_language_of_path(target->id.path()) != BindingLanguage::NoBinding &&
          target_reaches_analysis(run, *target))
        wanted.insert(unicode_lowercase(name_before_bracket(*target->symbol)));
    std::vector<std::string> names;
    for (const std::string& name : wanted)
      if (!run.fragments_naming.contains(name)) names.push_back(name);
    std::sort(names.begin(), names.end());
    std::vector<std::vector<ImpactRun::NamingFragment>> found(names.size());
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::size_t{0}, names.size(),
                        [&](std::size_t i) {
                          if (!run.governor.stopped()) found[i] = fragments_naming_name(run.indexes, names[i]);
                        });
    });
    if (run.governor.stopped()) return;
    for (std::size_t i = 0; i < names.size(); ++i) run.fragments_naming.emplace(std::move(names[i]), std::move(found[i]));
  }
  for (const Fragment* target : run.targets) {
    if (!poll_governor(run.governor)) return;
    if (!target->symbol) continue;
    const BindingLanguage language = binding_language_of_path(target->id.path());
    if (language == BindingLanguage::NoBinding || !target_reaches_analysis(run, *target)) continue;
    if (kept.insert(target).second) sites.push_back(target);  // its file's imports name its owner
    // A file's fragments come together and share one path text: its
    // language is worked out once for them.
    const std::string* last_path = nullptr;
    bool last_same = false;
    auto consider = [&](const Fragment* f) {
      if (f->kind == FragmentKind::Excerpt) return;
      if (&f->id.path() != last_path) {
        last_path = &f->id.path();
        last_same = binding_language_of_path(*last_path) == language;
      }
      if (last_same && kept.insert(f).second) sites.push_back(f);
    };
    if (graph.forward)
      if (const auto t = graph.node_of(target->id)) {
        const AdjacencyRows& rows = *graph.forward;
        const std::vector<const Fragment*>& by_node = fragments_by_node(run);
        for (std::uint32_t k = rows.offsets[*t]; k < rows.offsets[*t + 1]; ++k)
          if (const Fragment* f = by_node[rows.targets[k]]) consider(f);
      }
    for_each_fragment_naming(run, relative_path_of(run, *target),
                             unicode_lowercase(name_before_bracket(*target->symbol)), consider);
  }
  if (sites.empty()) return;
  JsPyBindings& js = js_py_bindings(run);
  std::vector<std::string> paths;
  for (const Fragment* f : sites) paths.push_back(relative_path_of(run, *f));
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::erase_if(paths, [&](const std::string& p) { return js.import_memo.contains(p); });

  std::vector<std::shared_ptr<const FileImports>> tables(paths.size());
  tbb::parallel_for(std::size_t{0}, paths.size() + sites.size(), [&](std::size_t i) {
    tbb::this_task_arena::isolate([&] {
      RunScope installed(run.governor_handle, run.prepared.timeout_secs);
      if (!poll_governor(run.governor)) return;
      if (i < paths.size()) {
        tables[i] = import_table_if_quietly_readable(js, paths[i]);
      } else {
        const Fragment& f = *sites[i - paths.size()];
        if (f.content) arc_source_text(relative_path_of(run, f), *f.content);
      }
    });
  });
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (tables[i]) js.import_memo.emplace(std::move(paths[i]), std::move(tables[i]));
}

bool target_has_test_evidence(ImpactRun& run, const Fragment& target) {
  return static_test_links(run, target).has_value() || registered_entry_points(run, target).has_value();
}

bool target_is_tested(ImpactRun& run, const Fragment& target, const TargetCallers& found) {
  // The caller list is the report's own word: a definition whose listed
  // caller a test reaches is reached by that test, whatever the direct
  // search for a test link made of an unresolved receiver.
  return found.tested_in_diff ||
         std::any_of(found.callers.begin(), found.callers.end(), [](const ImpactCaller& c) { return c.tested_by.has_value(); }) ||
         target_has_test_evidence(run, target);
}

}  // namespace vornask
