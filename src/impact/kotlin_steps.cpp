// The Kotlin branch of the definition phases: the public API test of a
// changed Kotlin declaration against the old revision's facts, and the
// Kotlin declarations a change removed, with the places that still bind to
// them.
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "lang/extension_sets.hpp"
#include "bindings/kotlin/kotlin_bindings.hpp"
#include "git/git.hpp"
#include "git/source.hpp"
#include "impact/contracts.hpp"
#include "impact/definition_shape.hpp"
#include "impact/name_grep.hpp"
#include "impact/public_api.hpp"
#include "impact/run.hpp"
#include "pipeline/pipeline.hpp"
#include "run/resource.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace vornask {

namespace {

// Reachable from outside its file's module: public or protected, all the
// way out through its enclosing types.
bool effectively_public(const KotlinDeclaration& d) {
  const KotlinVisibility v = d.effective_visibility.value_or(d.visibility.value_or(KotlinVisibility::Public));
  return v == KotlinVisibility::Public || v == KotlinVisibility::Protected;
}

// One declaration on both sides of the change: the same name, kind, owner
// and receiver.
bool same_entity(const KotlinDeclaration& a, const KotlinDeclaration& b) {
  return a.name == b.name && a.kind == b.kind && a.enclosing_types == b.enclosing_types &&
         a.receiver_type == b.receiver_type;
}

// And with the same surface: arity and written signature alike.
bool same_api(const KotlinDeclaration& a, const KotlinDeclaration& b) {
  return same_entity(a, b) && a.min_arity == b.min_arity && a.max_arity == b.max_arity &&
         normalize_white_space(a.signature) == normalize_white_space(b.signature);
}

bool holds(const KotlinFileFacts& facts, const KotlinDeclaration& d,
           bool (*same)(const KotlinDeclaration&, const KotlinDeclaration&)) {
  return std::any_of(facts.declarations.begin(), facts.declarations.end(),
                     [&](const KotlinDeclaration& other) { return same(other, d); });
}

// The path a changed file had at the old revision.
std::string old_path_of(const ImpactRun& run, const std::string& rel) {
  for (const auto& r : run.prepared.renamed_files)
    if (run_relative_path(run.prepared, r.new_path) == rel) return run_relative_path(run.prepared, r.old_path);
  return rel;
}

// The old side's facts; a read that failed leaves its reason on the run.
std::shared_ptr<const KotlinFileFacts> old_facts(ImpactRun& run, const std::string& rel, bool& absent) {
  absent = false;
  if (!run.revisions.old_revision) return nullptr;
  KotlinRevisionFacts old = kotlin_bindings(run).revision_facts(*run.revisions.old_revision, old_path_of(run, rel));
  switch (old.read) {
    case KotlinRevisionFacts::Read::Absent: absent = true; return nullptr;
    case KotlinRevisionFacts::Read::Failed: record_degradation(run.governor, old.failure); return nullptr;
    case KotlinRevisionFacts::Read::Read:
      if (!old.facts) record_degradation(run.governor, LimitReason::ReadFailed);
      return old.facts;
  }
  return nullptr;
}

struct RemovedDeclaration {
  LocatedKotlinDeclaration target;
};

}  // namespace

// The search for the lines naming the removed declarations: one git grep
// over the whole tree, begun before the targets are analysed, with the
// reads of the files it finds.
struct RemovedKotlinSearch {
  std::vector<std::string> names;
  NameGrepArgs pattern;  // before `found`: its pattern file outlives the grep
  std::shared_ptr<KotlinFactsPool> pool = std::make_shared<KotlinFactsPool>();
  struct Found {
    GitResult<GrepResult> grep;
    std::vector<GrepMatch> hits;  // the grep's Kotlin lines, in its order
    std::vector<std::vector<std::uint32_t>> naming;
  };
  std::optional<Aside<Found>> found;
};

// The removed Kotlin declarations' reads and name search as begun while the
// run was prepared, with what they were begun for.
struct EarlyKotlinRemoved {
  struct Begun {
    SnapshotHandle source;
    std::optional<std::string> range, old_revision;
    std::shared_ptr<KotlinFactsPool> facts;  // none when nothing was begun
    std::shared_ptr<KotlinRevisionPool> old_facts;
    std::shared_ptr<RemovedKotlinSearch> search;  // none when nothing was removed
  };
  std::optional<Aside<Begun>> begun;
};

namespace {

// The head side of a range is what git grep searches; a single revision or
// none searches the working tree.
std::optional<std::string> grep_tree(const ImpactRun& run) {
  if (!run.range) return std::nullopt;
  auto sides = split_range(*run.range);
  if (!sides || !validate_rev_arg(sides->head)) return std::nullopt;
  return sides->head;
}

const Fragment* enclosing_definition(const ImpactRun& run, const std::string& path, std::uint32_t line) {
  auto it = run.indexes.fragments_by_path.find(path);
  if (it == run.indexes.fragments_by_path.end()) return nullptr;
  const Fragment* best = nullptr;
  for (const Fragment* f : it->second) {
    if (!f->symbol || !is_counted_definition_kind(f->kind)) continue;
    if (f->id.start_line() > line || f->id.end_line() < line) continue;
    if (!best || f->id.end_line() - f->id.start_line() < best->id.end_line() - best->id.start_line()) best = f;
  }
  return best;
}

ImpactCaller removed_caller(const ImpactRun& run, const GrepMatch& hit, const BestBinding& binding) {
  ImpactCaller c;
  c.path = hit.path;
  const Fragment* around = enclosing_definition(run, hit.path, hit.line);
  c.lines = (around ? around->id.lines() : LineRange{hit.line, hit.line}).text();
  if (around) c.symbol = around->symbol;
  c.sites = {hit.line};
  const bool resolved = binding.state->kind == BindingState::Kind::Resolved;
  c.evidence = resolved ? CallerEvidence::Resolved : CallerEvidence::Candidate;
  if (!resolved && !binding.state->label.empty()) c.reason = std::string(binding.state->label);
  c.relation = binding.references_only ? CallerRelation::Reference : CallerRelation::Call;
  c.weight = 1.0;
  return c;
}

// The lines holding each name, asked once per name rather than once per
// declaration of that name.
std::vector<std::vector<std::uint32_t>> lines_naming(const std::vector<std::string>& names,
                                                     const std::vector<GrepMatch>& hits) {
  std::vector<std::vector<std::uint32_t>> naming(names.size());
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, names.size(), [&](std::size_t n) {
      for (std::size_t h = 0; h < hits.size(); ++h)
        if (hits[h].text.find(names[n]) != std::string::npos) naming[n].push_back(static_cast<std::uint32_t>(h));
    });
  });
  return naming;
}

// Each file holding a line that names a removed declaration, read into the
// pool side by side: most were never parsed before, and every binding
// starts from its file's facts.
void read_naming_files(const std::filesystem::path& root, const SnapshotHandle& source,
                       const std::shared_ptr<KotlinFactsPool>& pool, const GovernorHandle& governor,
                       std::uint64_t timeout_secs, const std::vector<GrepMatch>& hits,
                       const std::vector<std::vector<std::uint32_t>>& naming) {
  std::vector<std::string_view> files;
  for (const auto& lines : naming)
    for (std::uint32_t h : lines) files.push_back(hits[h].path);
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t k) {
      RunScope installed(governor, timeout_secs);
      if (governor && governor->stopped()) return;
      KotlinBindings reader(root, source);
      reader.share_file_facts(pool);
      reader.file_facts(files[k]);
    });
  });
}

// The places binding to each removed declaration, in its hits' order. A
// change that removes a file's declarations has each of them tried on every
// line naming it, thousands of bindings, so the declarations are bound side
// by side: each thread has bindings of its own over the run's declaration
// index and one pool of file facts, and every binding is a function of the
// facts alone, so the lists are those one loop would make.
std::vector<std::vector<ImpactCaller>> bind_removed_declarations(
    ImpactRun& run, const std::vector<RemovedDeclaration>& removed, const std::vector<std::string>& names,
    const std::vector<GrepMatch>& hits, const std::vector<std::vector<std::uint32_t>>& naming,
    const std::shared_ptr<KotlinFactsPool>& pool) {
  std::vector<std::vector<ImpactCaller>> found(removed.size());
  if (hits.empty()) return found;
  KotlinBindings& kotlin = kotlin_bindings(run);
  std::once_flag index_once;
  const StringMap<std::vector<std::string>>* index = nullptr;
  auto shared_index = [&]() -> const StringMap<std::vector<std::string>>& {
    std::call_once(index_once, [&] { index = &kotlin.declaration_index(); });
    return *index;
  };
  tbb::enumerable_thread_specific<std::unique_ptr<KotlinBindings>> binders([&] {
    auto b = std::make_unique<KotlinBindings>(kotlin.root(), kotlin.source());
    b->share_declaration_index(shared_index);
    b->share_file_facts(pool);
    return b;
  });
  const GovernorHandle& governor = run.governor_handle;
  // A common name is on thousands of lines, a fifth of all the bindings of
  // a change, so a declaration's lines are bound in runs of their own and the
  // runs' callers joined in order.
  constexpr std::size_t kLinesPerTask = 256;
  struct Task {
    std::size_t removed, first, last;  // the declaration and its naming lines [first, last)
  };
  std::vector<Task> tasks;
  std::vector<const std::vector<std::uint32_t>*> lines(removed.size());
  for (std::size_t i = 0; i < removed.size(); ++i) {
    const std::string& name = removed[i].target.declaration.name;
    lines[i] = &naming[std::lower_bound(names.begin(), names.end(), name) - names.begin()];
    for (std::size_t first = 0; first < lines[i]->size(); first += kLinesPerTask)
      tasks.push_back({i, first, std::min(first + kLinesPerTask, lines[i]->size())});
  }
  std::vector<std::vector<ImpactCaller>> bound(tasks.size());
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, tasks.size(), [&](std::size_t t) {
      RunScope installed(governor, run.prepared.timeout_secs);
      // Only the loop that lists the entries polls: the polls stay as many as
      // the entries it lists.
      if (run.governor.stopped()) return;
      KotlinBindings& bindings = *binders.local();
      const Task& task = tasks[t];
      const LocatedKotlinDeclaration& target = removed[task.removed].target;
      for (std::size_t k = task.first; k < task.last; ++k) {
        const GrepMatch& hit = hits[(*lines[task.removed])[k]];
        BestBinding binding = bindings.resolve_call_at(hit.path, hit.line, hit.line, target);
        if (binding.state) bound[t].push_back(removed_caller(run, hit, binding));
      }
    });
  });
  for (std::size_t t = 0; t < tasks.size(); ++t)
    for (ImpactCaller& c : bound[t]) found[tasks[t].removed].push_back(std::move(c));
  return found;
}

// The declarations the change removed from its Kotlin files. Listed ahead
// of their step, nothing is polled and no failed read is recorded: the step
// lists them again, polling and recording as it goes, and takes what was
// begun for them only when it finds the same names.
std::optional<std::vector<RemovedDeclaration>> removed_declarations(ImpactRun& run, bool ahead) {
  KotlinBindings& kotlin = kotlin_bindings(run);
  StringSet deleted;
  for (const auto& d : run.prepared.deleted_files) deleted.insert(run_relative_path(run.prepared, d));

  std::vector<RemovedDeclaration> removed;
  for (const auto& file : run.prepared.changed_files) {
    if (!ahead && !poll_governor(run.governor)) return std::nullopt;
    const std::string rel = run_relative_path(run.prepared, file);
    if (!is_kotlin_path(rel)) continue;
    std::shared_ptr<const KotlinFileFacts> old;
    if (ahead) {
      KotlinRevisionFacts read = kotlin.revision_facts(*run.revisions.old_revision, old_path_of(run, rel));
      if (read.read == KotlinRevisionFacts::Read::Read) old = read.facts;
    } else {
      bool absent = false;
      old = old_facts(run, rel, absent);
    }
    if (!old) continue;
    std::shared_ptr<const KotlinFileFacts> now;
    if (!deleted.contains(rel)) {
      now = kotlin.file_facts(rel);
      // A file still there but without facts cannot tell what it lost.
      if (!now) continue;
    }
    for (const auto& d : old->declarations) {
      if (d.name.empty() || d.name == "constructor") continue;
      // A changed signature is the public API step's; removed is what no
      // longer exists under its name and owner at all.
      if (now && holds(*now, d, same_entity)) continue;
      RemovedDeclaration r{LocatedKotlinDeclaration{d, rel, old->package}};
      // Its bytes were those of the old text: nothing in today's file lies
      // inside the removed declaration.
      r.target.declaration.start_byte = r.target.declaration.end_byte = 0;
      removed.push_back(std::move(r));
    }
  }
  return removed;
}

std::vector<std::string> removed_names(const std::vector<RemovedDeclaration>& removed) {
  std::vector<std::string> names;
  for (const auto& r : removed) names.push_back(r.target.declaration.name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

struct KotlinDeclarationSearch {
  SnapshotHandle source;
  std::optional<Aside<GitResult<GrepResult>>> grep;
  std::once_flag indexed;
  StringMap<std::vector<std::string>> index;
};

void start_kotlin_declaration_search(ImpactRun& run, std::shared_ptr<KotlinDeclarationSearch> early) {
  if (run.kotlin || run.kotlin_declaration_search) return;
  SnapshotHandle source = current_source_snapshot(run.governor);
  if (early && early->source == source) {
    run.kotlin_declaration_search = std::move(early);
    return;
  }
  const auto& changed = run.prepared.changed_files;
  const auto& hunks = run.prepared.diff_files;
  if (std::none_of(changed.begin(), changed.end(), [](const std::string& path) { return is_kotlin_path(path); }) &&
      std::none_of(hunks.begin(), hunks.end(), [](const DiffFileHunks& h) { return is_kotlin_path(h.path); }))
    return;
  auto search = std::make_shared<KotlinDeclarationSearch>();
  search->source = std::move(source);
  search->grep.emplace([root = run.prepared.root, source = search->source] {
    return grep_kotlin_declaration_lines(root, source);
  });
  run.kotlin_declaration_search = std::move(search);
}

KotlinBindings& kotlin_bindings(ImpactRun& run) {
  if (!run.kotlin) {
    SnapshotHandle source = current_source_snapshot(run.governor);
    // The early reads' pools hold the changed files' facts on both sides:
    // the model made for the same snapshot starts from them.
    const EarlyKotlinRemoved::Begun* early = nullptr;
    if (run.early_kotlin_removed) {
      early = &run.early_kotlin_removed->begun->get();
      if (!early->facts || early->source != source) early = nullptr;
    }
    run.kotlin = std::make_shared<KotlinBindings>(run.prepared.root, source);
    run.kotlin_facts = early ? early->facts : std::make_shared<KotlinFactsPool>();
    run.kotlin->share_file_facts(run.kotlin_facts);
    run.kotlin_old_facts = early ? early->old_facts : std::make_shared<KotlinRevisionPool>();
    run.kotlin->share_revision_facts(run.kotlin_old_facts);
    if (auto search = run.kotlin_declaration_search)
      run.kotlin->share_declaration_index([search]() -> const StringMap<std::vector<std::string>>& {
        std::call_once(search->indexed, [&] { search->index = kotlin_declaration_index(search->source, search->grep->get()); });
        return search->index;
      });
  }
  return *run.kotlin;
}

const LocatedKotlinDeclaration* kotlin_declaration_of(ImpactRun& run, const Fragment& target) {
  if (!target.symbol) return nullptr;
  auto [it, fresh] = run.kotlin_declarations.try_emplace(&target);
  if (fresh) {
    std::string_view name = *target.symbol;
    name = name.substr(0, name.find('['));
    if (auto found = kotlin_bindings(run).declaration_at(relative_path_of(run, target), name, target.id.start_line()))
      it->second = std::make_shared<const LocatedKotlinDeclaration>(std::move(*found));
  }
  return it->second.get();
}

bool kotlin_public_api_changed(ImpactRun& run, const Fragment& target) {
  auto declaration = kotlin_declaration_of(run, target);
  // Private and internal declarations are no one else's contract.
  if (!declaration || !effectively_public(declaration->declaration)) return false;
  if (!run.revisions.old_revision) return true;
  bool absent = false;
  auto old = old_facts(run, declaration->path, absent);
  // A file the old revision did not have brings new API; one that could not
  // be read says nothing either way.
  if (absent) return true;
  if (!old) return false;
  return !holds(*old, declaration->declaration, same_api);
}

namespace {

// Starts the grep for the names; with `read_ahead` its files are read
// once it ends, on the same thread aside.
std::shared_ptr<RemovedKotlinSearch> start_removed_kotlin_search(ImpactRun& run, std::vector<std::string> names,
                                                                 bool read_ahead) {
  auto search = std::make_shared<RemovedKotlinSearch>();
  search->names = std::move(names);
  const std::optional<std::string> tree = grep_tree(run);
  search->pattern = name_grep_args(search->names, false);
  std::vector<std::string> args = {"grep", "-n", "-z", "-I"};
  args.insert(args.end(), search->pattern.options.begin(), search->pattern.options.end());
  args.insert(args.end(), search->pattern.patterns.args().begin(), search->pattern.patterns.args().end());
  if (tree) args.push_back(*tree);
  KotlinBindings& kotlin = kotlin_bindings(run);
  search->found.emplace([root = run.prepared.root, args = std::move(args), tree, read_ahead, names = &search->names,
                         pool = search->pool, source = kotlin.source(), governor = run.governor_handle,
                         timeout = run.prepared.timeout_secs] {
    RemovedKotlinSearch::Found out{git_grep(root, args, tree), {}, {}};
    if (out.grep)
      for (auto& m : out.grep->matches)
        if (is_kotlin_path(m.path)) out.hits.push_back(std::move(m));
    out.naming = lines_naming(*names, out.hits);
    if (read_ahead) read_naming_files(root, source, pool, governor, timeout, out.hits, out.naming);
    return out;
  });
  return search;
}

}  // namespace

namespace {

// The old sides of the changed Kotlin files, read into the pool the run's
// model shares. Each is a blob read and a parse, and a file the old revision
// lacks costs two more git children to tell it from a failed read; one after
// the other, a range of a few dozen Kotlin files spent most of its definition
// phase here. The blobs come one after the other through the model's batch
// reader (a reader for each thread is a git child each, which cost more than
// the reads) and are parsed side by side; those it did not give are read on
// threads of their own, with the fallbacks. A few files are read by the model
// as they come.
void read_old_kotlin_sides(ImpactRun& run) {
  std::vector<std::string> paths;
  for (const auto& file : run.prepared.changed_files) {
    const std::string rel = run_relative_path(run.prepared, file);
    if (is_kotlin_path(rel)) paths.push_back(old_path_of(run, rel));
  }
  constexpr std::size_t kWorthSharing = 4;
  if (paths.size() < kWorthSharing) return;
  KotlinBindings& kotlin = kotlin_bindings(run);
  const std::string revision = *run.revisions.old_revision;
  const std::vector<std::optional<std::string>> blobs = kotlin.revision_blobs(revision, paths);
  std::vector<std::string> unread;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (!blobs[i]) unread.push_back(paths[i]);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, paths.size(), [&](std::size_t i) {
      RunScope installed(run.governor_handle, run.prepared.timeout_secs);
      if (run.governor.stopped() || !blobs[i]) return;
      keep_kotlin_revision_blob(*run.kotlin_old_facts, revision, paths[i], *blobs[i]);
    });
  });
  if (unread.empty()) return;
  tbb::enumerable_thread_specific<std::unique_ptr<KotlinBindings>> readers([&] {
    auto b = std::make_unique<KotlinBindings>(kotlin.root(), kotlin.source());
    b->share_revision_facts(run.kotlin_old_facts);
    return b;
  });
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, unread.size(), [&](std::size_t i) {
      RunScope installed(run.governor_handle, run.prepared.timeout_secs);
      if (run.governor.stopped()) return;
      readers.local()->revision_facts(revision, unread[i]);
    });
  });
}

}  // namespace

void start_removed_kotlin_declarations(ImpactRun& run) {
  if (!run.revisions.old_revision || run.governor.stopped()) return;
  kotlin_bindings(run);  // the model takes the early reads' pools where they fit
  if (auto early = std::move(run.early_kotlin_removed)) {
    EarlyKotlinRemoved::Begun& begun = early->begun->get();
    if (begun.facts && begun.facts == run.kotlin_facts && begun.range == run.range &&
        begun.old_revision == run.revisions.old_revision) {
      run.removed_kotlin_search = std::move(begun.search);
      return;
    }
  }
  read_old_kotlin_sides(run);
  auto removed = removed_declarations(run, true);
  if (!removed || removed->empty()) return;
  run.removed_kotlin_search = start_removed_kotlin_search(run, removed_names(*removed), true);
}

std::shared_ptr<EarlyKotlinRemoved> start_early_removed_kotlin(std::shared_ptr<const PreparedRun> known,
                                                               std::optional<std::string> range,
                                                               ImpactClock::time_point deadline) {
  const auto& changed = known->changed_files;
  if (std::none_of(changed.begin(), changed.end(), [](const std::string& path) { return is_kotlin_path(path); }))
    return nullptr;
  auto early = std::make_shared<EarlyKotlinRemoved>();
  // The old sides' reads and parses and the new sides' parses come before
  // the names are known; on the preparing thread they would hold up the walk.
  early->begun.emplace([known = std::move(known), range = std::move(range), deadline] {
    ImpactRun scratch(*known, *known->governor, range, std::nullopt, deadline);
    scratch.governor_handle = known->governor;
    resolve_revisions(scratch);
    start_removed_kotlin_declarations(scratch);
    EarlyKotlinRemoved::Begun out;
    if (!scratch.kotlin) return out;
    out.source = scratch.kotlin->source();
    out.range = scratch.range;
    out.old_revision = scratch.revisions.old_revision;
    out.facts = scratch.kotlin_facts;
    out.old_facts = scratch.kotlin_old_facts;
    out.search = std::move(scratch.removed_kotlin_search);
    return out;
  });
  return early;
}

void append_removed_kotlin_declarations(ImpactRun& run) {
  if (!run.revisions.old_revision) return;
  auto listed = removed_declarations(run, false);
  if (!listed) return;
  const std::vector<RemovedDeclaration>& removed = *listed;
  if (removed.empty()) return;

  std::vector<std::string> names = removed_names(removed);
  std::shared_ptr<RemovedKotlinSearch> search = std::move(run.removed_kotlin_search);
  if (!search || search->names != names) search = start_removed_kotlin_search(run, std::move(names), false);
  RemovedKotlinSearch::Found& found = search->found->get();
  if (!found.grep) {
    record_degradation(run.governor, git_failure_reason(found.grep.error()));
  } else if (!found.grep->withheld.empty()) {
    add_counter(run.governor, found.grep->withheld);
  }
  const std::vector<GrepMatch>& hits = found.hits;
  read_naming_files(run.prepared.root, kotlin_bindings(run).source(), search->pool, run.governor_handle,
                    run.prepared.timeout_secs, hits, found.naming);

  std::vector<std::vector<ImpactCaller>> bound =
      bind_removed_declarations(run, removed, search->names, hits, found.naming, search->pool);
  for (std::size_t i = 0; i < removed.size(); ++i) {
    if (!poll_governor(run.governor)) return;
    const RemovedDeclaration& r = removed[i];
    const KotlinDeclaration& d = r.target.declaration;
    std::vector<ImpactCaller> callers = std::move(bound[i]);
    ChangedSymbol entry;
    entry.path = r.target.path;
    entry.symbol = d.name;
    entry.lines = LineRange{d.start_line, d.end_line}.text();
    entry.kind = kRemovedDefinitionKind;
    entry.callers = merge_callers(std::move(callers));
    if (effectively_public(d) && file_is_public_api(run.prepared, run.prepared.root / r.target.path))
      run.definition_contracts.push_back({Contract{r.target.path, d.name, "removed_api"}, !entry.callers.empty()});
    run.report.changed.push_back(std::move(entry));
  }
}

}  // namespace vornask
