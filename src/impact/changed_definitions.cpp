// The definitions a change touches ("targets") and what the report says
// about each apart from its callers: an entry in `changed`, or one in the
// layout-only or untested lists, with its commits, compatibility, public API
// contract, notes and the unanalysed files that name it.
#include <algorithm>
#include <filesystem>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "lang/extension_sets.hpp"
#include "base/text.hpp"
#include "bindings/imports.hpp"
#include "git/git.hpp"
#include "impact/definition_shape.hpp"
#include "impact/public_api.hpp"
#include "impact/run.hpp"
#include "intake/change_class.hpp"
#include "lang/languages.hpp"
#include "lang/test_paths.hpp"
#include "pipeline/pipeline.hpp"
#include "run/resource.hpp"

namespace vornask {

namespace {

bool named_owner(const Fragment& f) { return f.symbol.has_value() && is_owning_definition_kind(f.kind); }

bool same_span_order(const Fragment* a, const Fragment* b) { return a->id < b->id; }

std::string_view name_before_bracket_of(std::string_view name) { return name.substr(0, name.find('[')); }

// Non-blank lines without trailing white space; leading white space kept.
std::vector<std::string_view> significant_lines(const std::vector<std::string>& lines) {
  std::vector<std::string_view> out;
  for (const auto& l : lines) {
    std::string_view t = trim_unicode_white_space_back(l);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// One side of a block moved unchanged: its significant lines are the other
// side of another one-sided hunk of the same file.
bool moved_block_side(const ImpactRun& run, const DiffFileHunks& h) {
  const bool removal = h.added_lines.empty() && !h.removed_lines.empty();
  const bool insertion = h.removed_lines.empty() && !h.added_lines.empty();
  if (!removal && !insertion) return false;
  const auto mine = significant_lines(removal ? h.removed_lines : h.added_lines);
  for (const DiffFileHunks* o : run.hunks_by_path.at(h.path)) {
    const DiffFileHunks& other = *o;
    if (&other == &h) continue;
    const bool other_fits = removal ? other.removed_lines.empty() && !other.added_lines.empty()
                                    : other.added_lines.empty() && !other.removed_lines.empty();
    if (other_fits && significant_lines(removal ? other.added_lines : other.removed_lines) == mine) return true;
  }
  return false;
}

bool layout_only_change(ImpactRun& run, const std::vector<const DiffFileHunks*>& touching) {
  return std::all_of(touching.begin(), touching.end(), [&](const DiffFileHunks* h) {
    auto [it, inserted] = run.layout_only_hunks.try_emplace(h, false);
    if (inserted) it->second = classify_file_change(*h) || moved_block_side(run, *h);
    return it->second;
  });
}

bool file_has_hunk(const ImpactRun& run, std::string_view rel) {
  return run.indexes.changed_ranges.contains(rel);
}

// The change leaves the definition's own lines alone: its touching hunks
// remove nothing and add nothing but blank lines on its lines. Hunks here are
// the changed lines only, without context, so a hunk that adds the
// definition's own text (a new function after a blank line, a new one-line
// constant) touches it for real.
bool adjacent_only(const ImpactRun& run, const Fragment& def) {
  const auto touching = hunks_touching_fragment(run, def);
  if (touching.empty()) return file_has_hunk(run, relative_path_of(run, def));
  return std::all_of(touching.begin(), touching.end(), [&](const DiffFileHunks* h) {
    if (!h->removed_lines.empty()) return false;
    // Only the added lines on the definition's own lines: one hunk can add a
    // whole file of definitions.
    const std::uint64_t start = h->new_start;
    const std::uint64_t first = std::max<std::uint64_t>(def.id.start_line(), start) - start;
    const std::uint64_t end = std::uint64_t{def.id.end_line()} + 1;
    const std::uint64_t stop = std::min<std::uint64_t>(h->added_lines.size(), end > start ? end - start : 0);
    for (std::uint64_t k = first; k < stop; ++k) {
      if (!is_blank_text(h->added_lines[k])) return false;
    }
    return true;
  });
}

// For each fragment of `inner`, the owner of `owners` (one file's, in
// fragment order) that spans its lines with the fewest lines and is not the
// fragment itself; the earliest owner wins a tie; null when none does. One
// sweep by start line over a tree of end lines, so a file of many small
// definitions costs n log n rather than a scan per changed fragment.
std::vector<const Fragment*> innermost_owners(const std::vector<const Fragment*>& inner,
                                              const std::vector<const Fragment*>& owners) {
  std::vector<const Fragment*> out(inner.size(), nullptr);
  if (owners.empty()) return out;
  // (span, position in fragment order): smaller is better.
  using Rank = std::pair<std::uint32_t, std::size_t>;
  constexpr Rank NO_RANK{UINT32_MAX, SIZE_MAX};
  auto rank_of = [&](std::size_t k) {
    return Rank{owners[k]->id.end_line() - owners[k]->id.start_line(), k};
  };

  // A fragment's id is its path and lines, so "not the fragment itself" means
  // "not the same lines": an owner starting on the same line must end later,
  // one starting earlier may end on the same line.
  std::vector<std::uint32_t> ends;
  ends.reserve(owners.size());
  for (const Fragment* o : owners) ends.push_back(o->id.end_line());
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  // Fenwick tree of minima over end positions, counted from the largest end,
  // so a prefix is "every end at or after a line".
  std::vector<Rank> tree(ends.size() + 1, NO_RANK);
  auto reversed_slot = [&](std::uint32_t end) {
    return ends.size() - static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end(), end) - ends.begin());
  };
  auto insert = [&](std::size_t k) {
    const Rank r = rank_of(k);
    for (std::size_t i = reversed_slot(owners[k]->id.end_line()); i < tree.size(); i += i & (~i + 1))
      tree[i] = std::min(tree[i], r);
  };
  auto best_ending_at_or_after = [&](std::uint32_t line) {
    Rank r = NO_RANK;
    for (std::size_t i = reversed_slot(line); i > 0; i -= i & (~i + 1)) r = std::min(r, tree[i]);
    return r;
  };

  std::vector<std::size_t> by_start(owners.size());
  for (std::size_t k = 0; k < owners.size(); ++k) by_start[k] = k;
  std::stable_sort(by_start.begin(), by_start.end(), [&](std::size_t a, std::size_t b) {
    return owners[a]->id.start_line() < owners[b]->id.start_line();
  });
  // Owners by (start, end, position), for those starting on a fragment's own line.
  std::vector<std::size_t> by_start_end = by_start;
  std::stable_sort(by_start_end.begin(), by_start_end.end(), [&](std::size_t a, std::size_t b) {
    return owners[a]->id.end_line() < owners[b]->id.end_line();
  });
  std::stable_sort(by_start_end.begin(), by_start_end.end(), [&](std::size_t a, std::size_t b) {
    return owners[a]->id.start_line() < owners[b]->id.start_line();
  });

  std::vector<std::size_t> queries(inner.size());
  for (std::size_t q = 0; q < inner.size(); ++q) queries[q] = q;
  std::sort(queries.begin(), queries.end(),
            [&](std::size_t a, std::size_t b) { return inner[a]->id.start_line() < inner[b]->id.start_line(); });
  std::size_t inserted = 0;
  for (std::size_t q : queries) {
    const std::uint32_t start = inner[q]->id.start_line();
    const std::uint32_t end = inner[q]->id.end_line();
    while (inserted < by_start.size() && owners[by_start[inserted]]->id.start_line() < start) insert(by_start[inserted++]);
    Rank best = best_ending_at_or_after(end);
    auto same_start = std::lower_bound(by_start_end.begin(), by_start_end.end(), start, [&](std::size_t k, std::uint32_t s) {
      return owners[k]->id.start_line() < s;
    });
    auto later_end = std::upper_bound(same_start, by_start_end.end(), end, [&](std::uint32_t e, std::size_t k) {
      return owners[k]->id.start_line() != start || e < owners[k]->id.end_line();
    });
    if (later_end != by_start_end.end() && owners[*later_end]->id.start_line() == start)
      best = std::min(best, rank_of(*later_end));
    if (best != NO_RANK) out[q] = owners[best.second];
  }
  return out;
}

// A Python definition inside a function is a local of that function, public
// name or not.
bool inside_python_function(const ImpactRun& run, const Fragment& target, const std::string& rel) {
  auto it = run.indexes.fragments_by_path.find(rel);
  if (it == run.indexes.fragments_by_path.end()) return false;
  const Fragment* innermost = nullptr;
  for (const Fragment* f : it->second) {
    if (f->id == target.id || (f->kind != FragmentKind::Function && f->kind != FragmentKind::Class)) continue;
    if (f->id.start_line() > target.id.start_line() || f->id.end_line() < target.id.end_line()) continue;
    if (f->id.start_line() == target.id.start_line() && f->id.end_line() == target.id.end_line()) continue;
    if (!innermost || f->id.end_line() - f->id.start_line() < innermost->id.end_line() - innermost->id.start_line())
      innermost = f;
  }
  return innermost && innermost->kind == FragmentKind::Function;
}

// Whether a target outside tests and Kotlin is a public declaration whose
// signature is looked for among its file's old declarations.
bool compares_old_declarations(const ImpactRun& run, const Fragment& target, const std::string& rel) {
  if (!is_public_declaration(rel, target.symbol.value_or(""), trim_unicode_white_space_front(*target.content)))
    return false;
  if (is_python_source_path(rel) && inside_python_function(run, target, rel)) return false;
  return file_is_public_api(run.prepared, std::filesystem::path(target.id.path()));
}

// The old revision's text of a file, white space normalized.
std::optional<std::string> read_old_declarations(const ImpactRun& run, const std::string& rel) {
  // A renamed file's old declarations are under its old path.
  std::string old_path = rel;
  for (const auto& r : run.prepared.renamed_files)
    if (run_relative_path(run.prepared, r.new_path) == rel) old_path = run_relative_path(run.prepared, r.old_path);
  if (auto old = git_show_text(run.prepared.root, *run.revisions.old_revision, old_path))
    return normalize_white_space(*old);
  return std::nullopt;
}

bool public_api_changed(ImpactRun& run, const Fragment& target, const std::string& rel) {
  // A test is run, never called: what it declares binds no one outside it.
  if (is_test_path(rel)) return false;
  if (is_kotlin_path(rel)) return kotlin_public_api_changed(run, target);
  if (!compares_old_declarations(run, target, rel)) return false;
  const std::string signature = normalize_white_space(signature_text(*target.content));
  auto [memo, fresh] = run.old_texts.try_emplace(rel);
  if (fresh && run.revisions.old_revision) memo->second = read_old_declarations(run, rel);
  // A file the old revision does not hold (or that cannot be read there)
  // has no old declaration to compare with.
  if (!memo->second) return true;
  return memo->second->find(signature) == std::string::npos;
}

}  // namespace

bool is_owning_definition_kind(FragmentKind kind) noexcept {
  return kind == FragmentKind::Impl || is_counted_definition_kind(kind);
}

std::string relative_path_of(const ImpactRun& run, const Fragment& fragment) {
  return run_relative_path(run.prepared, fragment.id.path());
}

std::string definition_entry_text(const ImpactRun& run, const Fragment& f) {
  const std::string rel = relative_path_of(run, f);
  const std::string lines = f.id.lines().text();
  if (f.symbol) return rel + "::" + *f.symbol + " (" + lines + ")";
  return rel + ":" + lines;
}

std::vector<const DiffFileHunks*> hunks_touching_fragment(const ImpactRun& run, const Fragment& f) {
  std::vector<const DiffFileHunks*> out;
  auto file = run.hunks_by_path.find(relative_path_of(run, f));
  if (file == run.hunks_by_path.end()) return out;
  for (const DiffFileHunks* hunk : file->second) {
    const DiffFileHunks& h = *hunk;
    std::uint64_t first = h.new_start, last = 0;
    if (h.added_count > 0) {
      last = std::uint64_t{h.new_start} + h.added_count - 1;
    } else {
      first = last = h.new_start == 0 ? 1 : h.new_start;
    }
    if (first <= f.id.end_line() && last >= f.id.start_line()) out.push_back(hunk);
  }
  return out;
}

std::vector<const Fragment*> keep_innermost_fragments(std::vector<const Fragment*> list) {
  std::sort(list.begin(), list.end(), same_span_order);
  list.erase(std::unique(list.begin(), list.end(), [](const Fragment* a, const Fragment* b) { return a->id == b->id; }),
             list.end());
  // Within a file, walked by start descending (ends ascending on equal
  // starts): a definition encloses another exactly when some definition
  // already walked ends at or before its own end.
  std::vector<bool> keep(list.size(), true);
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t j = i;
    while (j < list.size() && list[j]->id.path() == list[i]->id.path()) ++j;
    std::vector<std::size_t> order;
    for (std::size_t k = i; k < j; ++k) order.push_back(k);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (list[a]->id.start_line() != list[b]->id.start_line())
        return list[a]->id.start_line() > list[b]->id.start_line();
      return list[a]->id.end_line() < list[b]->id.end_line();
    });
    std::uint32_t min_end = UINT32_MAX;
    for (std::size_t k : order) {
      if (min_end <= list[k]->id.end_line()) keep[k] = false;
      min_end = std::min(min_end, list[k]->id.end_line());
    }
    i = j;
  }
  std::vector<const Fragment*> out;
  for (std::size_t k = 0; k < list.size(); ++k)
    if (keep[k]) out.push_back(list[k]);
  return out;
}

bool target_is_resolvable(const Fragment& target) {
  if (!target.symbol) return false;
  const std::string& path = target.id.path();
  if (binding_language_of_path(path) != BindingLanguage::NoBinding) return true;
  const std::string ext = lowercase_extension(std::string_view(path));
  return ext == ".kt" || ext == ".kts" || ext == ".go";
}

bool target_is_ambiguous(const ImpactRun& run, const Fragment& target) {
  if (!target.symbol || target_is_resolvable(target)) return false;
  if (run.symbol && run.symbol->find(':') != std::string::npos) return false;
  const std::string language = language_of_file_name(target.id.path()).value_or("");
  return run.indexes.definition_count(language, unicode_lowercase(*target.symbol)) >= 3;
}

void find_changed_definitions(ImpactRun& run) {
  const PreparedRun& p = run.prepared;
  for (const auto& f : p.changed_files) run.changed_paths.insert(run_relative_path(p, f));
  for (const auto& h : p.diff_files) run.hunks_by_path[h.path].push_back(&h);

  // Changed fragments that are no owner themselves, by file; each looks for
  // its innermost named owner among the fragments of its file.
  StringMap<std::vector<const Fragment*>> owned_by_path;
  std::vector<const Fragment*> owners;
  for (const FragmentId& id : p.changed_ids) {
    auto found = run.indexes.fragment_by_id.find(id);
    if (found == run.indexes.fragment_by_id.end()) continue;
    const Fragment& f = *found->second;
    if (named_owner(f)) {
      owners.push_back(&f);
    } else {
      owned_by_path[id.path()].push_back(&f);
    }
  }
  if (!owned_by_path.empty()) {
    StringMap<std::vector<const Fragment*>> candidates;
    for (const Fragment& f : p.fragments) {
      if (!named_owner(f)) continue;
      auto it = owned_by_path.find(f.id.path());
      if (it != owned_by_path.end()) candidates[it->first].push_back(&f);
    }
    for (auto& [path, changed] : owned_by_path) {
      auto it = candidates.find(path);
      const std::vector<const Fragment*> none;
      const auto best = innermost_owners(changed, it == candidates.end() ? none : it->second);
      for (std::size_t k = 0; k < changed.size(); ++k) {
        const Fragment& f = *changed[k];
        if (best[k]) {
          owners.push_back(best[k]);
        } else if (f.symbol && f.kind == FragmentKind::Variable) {
          owners.push_back(&f);
        }
      }
    }
  }
  std::sort(owners.begin(), owners.end(), same_span_order);
  owners.erase(std::unique(owners.begin(), owners.end(), [](const Fragment* a, const Fragment* b) { return a->id == b->id; }),
               owners.end());
  run.changed_definitions = std::move(owners);
}

void resolve_revisions(ImpactRun& run) {
  Revisions r;
  if (run.prepared.staged_label) {
    // The index is compared with HEAD, whatever the range was called.
    r.old_revision = "HEAD";
  } else if (!run.range) {
    r.old_revision = "HEAD";
  } else if (auto sides = split_range(*run.range)) {
    if (!sides->base.empty()) {
      r.old_revision = sides->base;
      r.commit_pair = std::pair{sides->base, sides->head};
    }
  } else {
    std::string single(trim_unicode_white_space(*run.range));
    if (single.empty()) {
      r.old_revision = "HEAD";
    } else {
      r.old_revision = single;
      if (single != "HEAD") r.commit_pair = std::pair{single, std::string("HEAD")};
    }
  }
  // Revisions from the range reach git only once they pass the revision check.
  if (r.old_revision && !validate_rev_arg(*r.old_revision)) r.old_revision.reset();
  if (r.commit_pair && (!validate_rev_arg(r.commit_pair->first) || !validate_rev_arg(r.commit_pair->second)))
    r.commit_pair.reset();
  if (run.prepared.commit_count.value_or(0) < 2) r.commit_pair.reset();
  run.revisions = std::move(r);
}

void select_targets(ImpactRun& run) {
  std::vector<const Fragment*> list = keep_innermost_fragments(run.changed_definitions);

  StringSet named;  // (path, name) of every named definition that is no impl block
  auto key = [](const Fragment& f) { return f.id.path() + '\0' + *f.symbol; };
  for (const Fragment* f : list)
    if (f->symbol && f->kind != FragmentKind::Impl) named.insert(key(*f));
  std::erase_if(list, [&](const Fragment* f) { return f->kind == FragmentKind::Impl && f->symbol && named.contains(key(*f)); });

  for (const Fragment* f : list)
    if (adjacent_only(run, *f)) run.adjacent_only.insert(f->id);

  std::vector<const Fragment*> targets;
  FragmentIdSet seen;
  for (const Fragment* f : list) {
    const Fragment* target = f;
    if (f->symbol) {
      const std::string_view name = name_before_bracket_of(*f->symbol);
      if (name == "__init__" || name == "constructor") {
        auto it = run.indexes.fragments_by_path.find(relative_path_of(run, *f));
        if (it != run.indexes.fragments_by_path.end())
          if (const Fragment* container = enclosing_container(*f, it->second)) target = container;
      }
    }
    if (seen.insert(target->id).second) targets.push_back(target);
  }
  run.targets = std::move(targets);
}

void read_old_texts_ahead(ImpactRun& run) {
  // Each changed file's old text is one git child, and a wide change has
  // thousands: the files the targets will compare with are read side by
  // side first. A read that fails is left to the target that asks, which
  // tries once more and keeps what it gets.
  if (run.symbol_run() || !run.revisions.old_revision) return;
  std::vector<std::string> paths;
  StringSet listed;
  for (const Fragment* target : run.targets) {
    if (!poll_governor(run.governor)) return;
    if (run.adjacent_only.contains(target->id)) continue;
    std::string rel = relative_path_of(run, *target);
    if (is_test_path(rel) || is_kotlin_path(rel) || listed.contains(rel) || run.old_texts.contains(rel)) continue;
    const auto touching = hunks_touching_fragment(run, *target);
    if (!touching.empty() && layout_only_change(run, touching)) continue;
    if (!compares_old_declarations(run, *target, rel)) continue;
    listed.insert(rel);
    paths.push_back(std::move(rel));
  }
  std::vector<std::optional<std::string>> texts(paths.size());
  tbb::parallel_for(std::size_t{0}, paths.size(), [&](std::size_t i) {
    tbb::this_task_arena::isolate([&] {
      RunScope installed(run.governor_handle, run.prepared.timeout_secs);
      if (poll_governor(run.governor)) texts[i] = read_old_declarations(run, paths[i]);
    });
  });
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (texts[i]) run.old_texts.emplace(std::move(paths[i]), std::move(texts[i]));
}

namespace {

// How far a target's analysis goes: a change of its layout alone is listed
// as such, a target only beside the change is passed over, and the rest are
// analysed.
enum class TargetPass { LayoutOnly, AdjacentOnly, Analysed };

TargetPass target_pass(ImpactRun& run, const Fragment& target, const std::vector<const DiffFileHunks*>& touching) {
  if (!run.symbol_run() && !touching.empty() && layout_only_change(run, touching)) return TargetPass::LayoutOnly;
  if (run.adjacent_only.contains(target.id)) return TargetPass::AdjacentOnly;
  return TargetPass::Analysed;
}

}  // namespace

bool target_reaches_analysis(ImpactRun& run, const Fragment& target) {
  // A symbol run has no hunks to look for.
  const auto touching =
      run.symbol_run() ? std::vector<const DiffFileHunks*>{} : hunks_touching_fragment(run, target);
  return target_pass(run, target, touching) == TargetPass::Analysed;
}

namespace {

// Only the first targets have their commits counted: each count is a git child.
constexpr std::size_t kCountedTargets = 50;

// Whether the target at `position` is analysed and has its commits counted.
bool commits_counted(ImpactRun& run, const Fragment& target, std::size_t position) {
  return run.revisions.commit_pair && position < kCountedTargets && target_reaches_analysis(run, target);
}

}  // namespace

void count_commits_ahead(ImpactRun& run) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < run.targets.size() && i < kCountedTargets; ++i)
    if (commits_counted(run, *run.targets[i], i)) positions.push_back(i);
  std::vector<std::optional<std::uint64_t>> counts(positions.size());
  tbb::parallel_for(std::size_t{0}, positions.size(), [&](std::size_t i) {
    tbb::this_task_arena::isolate([&] {
      RunScope installed(run.governor_handle, run.prepared.timeout_secs);
      if (!poll_governor(run.governor) || ImpactClock::now() >= run.deadline) return;
      const Fragment& target = *run.targets[positions[i]];
      counts[i] = count_line_commits(run, relative_path_of(run, target), target.id.start_line(), target.id.end_line());
    });
  });
  for (std::size_t i = 0; i < positions.size(); ++i)
    if (counts[i]) run.commit_counts.emplace(positions[i], *counts[i]);
}

void release_target_memos(ImpactRun& run) {
  StringMap<std::vector<ImpactRun::NamingFragment>>().swap(run.fragments_naming);
  StringMap<std::vector<std::uint32_t>>().swap(run.tests_holding);
  std::unordered_map<std::size_t, std::uint64_t>().swap(run.commit_counts);
  std::unordered_map<const Fragment*, std::shared_ptr<const std::string>>().swap(run.masked_texts);
}

void analyse_target(ImpactRun& run, const Fragment& target) {
  const std::size_t position = run.targets_seen++;
  const bool diff_run = !run.symbol_run();
  const std::string rel = relative_path_of(run, target);
  const auto touching = hunks_touching_fragment(run, target);

  switch (target_pass(run, target, touching)) {
    case TargetPass::LayoutOnly: run.report.layout_only.push_back(definition_entry_text(run, target)); return;
    case TargetPass::AdjacentOnly: return;
    case TargetPass::Analysed: break;
  }

  const bool compatible = diff_run && signature_compatible(target, touching, signature_text(*target.content));
  TargetCallers found = find_target_callers(run, target);

  std::uint64_t commits = 0;
  if (run.revisions.commit_pair && position < kCountedTargets && ImpactClock::now() < run.deadline) {
    auto ahead = run.commit_counts.find(position);
    commits = ahead != run.commit_counts.end() ? ahead->second
                                               : count_line_commits(run, rel, target.id.start_line(), target.id.end_line());
  }

  if (diff_run && public_api_changed(run, target, rel)) {
    run.definition_contracts.push_back({Contract{rel, target.symbol, "public_api"}, !found.callers.empty()});
  }

  std::optional<std::string> note = unresolved_note(run, target);
  const bool untested = diff_run && run.indexes.tests_known() && !is_test_path(rel) &&
                        !target_is_tested(run, target, found);

  std::uint64_t compatible_callers = 0;
  if (compatible && !found.callers.empty()) {
    compatible_callers = compatible_caller_count(found.callers);
    found.callers.clear();
  }
  std::vector<UnanalysedFile> missed;
  if (target.symbol) missed = missed_in_files(run, *target.symbol, rel);

  ++run.report.definitions_analysed;
  if (untested) ++run.report.untested_definitions;

  if (diff_run && commits < 2 && found.callers.empty() && compatible_callers == 0 && !note && missed.empty() &&
      untested) {
    (found.called_in_diff ? run.report.untested_called_in_diff : run.report.untested_unlisted)
        .push_back(definition_entry_text(run, target));
    return;
  }
  ChangedSymbol entry;
  entry.path = rel;
  entry.symbol = target.symbol;
  entry.lines = target.id.lines().text();
  entry.kind = std::string(fragment_kind_name(target.kind));
  entry.commits = commits;
  entry.callers = std::move(found.callers);
  entry.unresolved = std::move(note);
  entry.untested = untested;
  entry.compatible_callers = compatible_callers;
  entry.missed_in = std::move(missed);
  run.report.changed.push_back(std::move(entry));
}

}  // namespace vornask
