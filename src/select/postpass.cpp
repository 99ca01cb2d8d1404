/*
 * Adds fragments to a finished selection, within the tokens it left unused. add_coherence follows
 * graph edges from the selected fragments to the names they reach, while rescue_phase looks for
 * high-scoring fragments in files the selection has not touched. Both measure the selection with
 * token_sum when they start, append to it in place, and keep an interval index up to date so that
 * no addition overlaps what is there. The small helpers before them handle scores, budget shares
 * and trace lines.
 */
#include "select/postpass.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "config/effective_config.hpp"
#include "rank/graph.hpp"
#include "base/interval.hpp"

namespace vornask {

// Compares by key because plain < on doubles is no valid sort order once a NaN is among them.
bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

// A missing map, an empty one and an unknown id all score 0.0.
double score_of(const ScoreMap* map, const FragmentId& id) {
  if (map == nullptr || map->empty()) return 0.0;
  auto it = map->find(id);
  return it == map->end() ? 0.0 : it->second;
}

std::uint32_t budget_share(double fraction, std::uint32_t budget) {
  double v = fraction * static_cast<double>(budget);
  // Written as a negation so that NaN yields 0 along with zero and negative values. Other
  // fractions are cut off: 0.25 of 8001 is 2000.25 and gives 2000.
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::string format_trace_seconds(std::chrono::steady_clock::duration elapsed) {
  double secs = std::chrono::duration<double>(elapsed).count();
  // A negative or NaN duration prints as 0.0.
  if (!(secs > 0.0)) secs = 0.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", secs);
  return buf;
}

// The variable only has to exist; an empty value turns the trace on as well.
bool selection_trace_enabled() { return std::getenv("VORNASK_TRACE_BUILDERS") != nullptr; }

void trace_selection_phase(std::string_view phase, std::chrono::steady_clock::time_point since) {
  auto now = std::chrono::steady_clock::now();
  // The line is put together first and written with one call, which makes it less likely that
  // output from other threads lands in the middle.
  auto line = "selection " + std::string(phase) + ": " + format_trace_seconds(now - since) + "s\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace {

std::uint32_t left_of(std::uint32_t budget, std::uint64_t used) {
  // The test keeps the subtraction from wrapping, and the result is at most budget, so the cast
  // loses nothing.
  return used >= budget ? 0 : static_cast<std::uint32_t>(budget - used);
}

constexpr std::uint8_t kSemantic = 0;

}  // namespace

// Works by name, not by edge target: an edge only tells which symbol is wanted, and the fragment
// added may be another candidate with the same lower-cased symbol. At most one is added for each
// name, and the names reached first have first call on the tokens.
void add_coherence(std::vector<Fragment>& selection, const std::vector<Fragment>& candidates,
                   const ProjectGraph* graph, const StringSet* scope_paths, std::uint32_t budget) {
  FragmentIdSet selected;
  StringSet core_paths;
  for (const auto& f : selection) {
    selected.insert(f.id);
    core_paths.insert(f.id.path());
  }
  auto index = IntervalIndex::of(selection);
  std::uint32_t remaining = left_of(budget, token_sum(selection));

  if (selection.empty() || graph == nullptr || graph->index->empty()) return;
  FragmentIdMap<const Fragment*> by_id;
  by_id.reserve(candidates.size());
  // If two candidates share an id, the first one stays.
  for (const auto& c : candidates) by_id.emplace(c.id, &c);
  // Names in first-reached order: any fixed order serves, this one follows the selection.
  std::vector<std::string> names;
  StringSet seen;
  const std::size_t core_count = selection.size();
  for (std::size_t i = 0; i < core_count; ++i) {
    const auto& s = selection[i];
    if (!graph->node_of(s.id)) continue;
    for (const auto& [target, weight] : out_edges(*graph, s.id)) {
      // Targets already selected raise no name, and neither do targets that are not candidates or
      // have no symbol.
      if (selected.contains(target)) continue;
      if (edge_category_between(*graph, s.id, target) != kSemantic) continue;
      auto it = by_id.find(target);
      if (it == by_id.end() || !it->second->symbol) continue;
      auto name = unicode_lowercase(*it->second->symbol);
      if (seen.insert(name).second) names.push_back(std::move(name));
    }
  }

  if (names.empty()) return;
  // Candidates by lower-cased symbol, candidate order kept, for the names reached.
  StringMap<std::vector<const Fragment*>> by_name;
  for (const auto& c : candidates) {
    if (!c.symbol) continue;
    auto it = seen.find(unicode_lowercase(*c.symbol));
    if (it != seen.end()) by_name[*it].push_back(&c);
  }
  for (const auto& name : names) {
    auto git = by_name.find(name);
    if (git == by_name.end()) continue;
    // A full fragment is preferred; a signature is taken only when the name has no other
    // unselected candidate.
    const Fragment* chosen = nullptr;
    for (const auto* c : git->second) {
      if (!selected.contains(c->id) && !is_signature_kind(c->kind)) {
        chosen = c;
        break;
      }
    }
    if (chosen == nullptr) {
      for (const auto* c : git->second) {
        if (!selected.contains(c->id)) {
          chosen = c;
          break;
        }
      }
    }
    if (chosen == nullptr) continue;
    if (chosen->token_count > remaining) continue;
    if (overlaps(index, chosen->id)) continue;
    // Given a scope, an addition must lie in it or in a file selected on entry. core_paths is not
    // extended by the additions, so one addition cannot open its file to the next.
    if (scope_paths != nullptr && !core_paths.contains(chosen->id.path()) &&
        !scope_paths->contains(chosen->id.path())) {
      continue;
    }
    selection.push_back(*chosen);
    selected.insert(chosen->id);
    insert_fragment_id(index, chosen->id);
    // Cannot wrap, as larger fragments were turned away above.
    remaining -= chosen->token_count;
  }
}

// Finds a score threshold among the unchanged fragments, marks those that reach it in files
// neither changed nor selected, and adds them from the highest score down, at most one per file.
// It may spend its fraction of the budget or what the selection left, whichever is less.
void rescue_phase(std::vector<Fragment>& selection, const std::vector<Fragment>& fragments,
                  const FragmentIdSet& changed_ids, const ScoreMap& relevance, const StringSet* scope_paths,
                  std::uint32_t budget, const RescueParams& params) {
  std::uint32_t remaining = left_of(budget, token_sum(selection));
  std::uint32_t share = budget_share(params.budget_fraction, budget);
  std::uint32_t rb = std::min(share, remaining);
  if (rb == 0) return;

  auto is_changed = [&](const FragmentId& id) { return !changed_ids.empty() && changed_ids.contains(id); };
  // The per-fragment lookups below run side by side in blocks, each
  // fragment writing only its own slot; whatever is gathered from the slots
  // is gathered in fragment order.
  auto each_fragment = [&](auto&& body) {
    // Isolation keeps this thread, while it waits for the loop, from picking up unrelated outer
    // tasks.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, fragments.size(), 256),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t k = r.begin(); k != r.end(); ++k) body(k);
                        });
    });
  };
  std::vector<double> score_at(fragments.size(), 0.0);  // 0 when absent
  // Bytes and not vector<bool>, whose packed bits would make writes to neighbouring slots a data
  // race.
  std::vector<std::uint8_t> flag(fragments.size(), 0);
  each_fragment([&](std::size_t k) {
    auto it = relevance.find(fragments[k].id);
    if (it == relevance.end()) return;
    score_at[k] = it->second;
    flag[k] = !is_changed(fragments[k].id) && it->second > 0.0;
  });
  std::vector<double> scores;
  for (std::size_t k = 0; k < fragments.size(); ++k)
    if (flag[k]) scores.push_back(score_at[k]);
  if (scores.empty()) return;
  const std::size_t n = scores.size();
  // Turns the percentile into a position from the top: 0.75 with 8 scores gives 0.25 * 8 = 2, so
  // the third highest score is the threshold. A percentile of 1 gives position 0, the highest, and
  // the position is held to n - 1 below.
  double product = (1.0 - params.min_score_percentile) * static_cast<double>(n);
  std::size_t i = 0;
  if (product > 0.0) {
    i = product >= 1.8446744073709552e19 ? std::numeric_limits<std::size_t>::max()
                                          : static_cast<std::size_t>(product);
  }
  i = std::min(i, n - 1);
  // The score at position i of the descending order; no full sort is needed for it.
  std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(i), scores.end(),
                   [](double a, double b) { return total_less(b, a); });
  const double threshold = scores[i];
  if (threshold == std::numeric_limits<double>::infinity()) return;

  FragmentIdSet selected;
  StringSet selected_paths;
  for (const auto& f : selection) {
    selected.insert(f.id);
    selected_paths.insert(f.id.path());
  }
  StringSet changed_paths;
  for (const auto& id : changed_ids) changed_paths.insert(id.path());
  // The scope restricts the rescue only if the selection already holds a fragment from an
  // unchanged file; otherwise any file may be rescued.
  bool outside = std::any_of(selection.begin(), selection.end(),
                             [&](const Fragment& f) { return !changed_paths.contains(f.id.path()); });
  const StringSet* restriction = outside ? scope_paths : nullptr;

  // Score of a signature: the best of its own and of the fuller fragments of
  // its file that start on its line and reach at least its end.
  struct Span {
    std::uint32_t end;
    double score;
  };
  std::unordered_map<PathLine, std::vector<Span>, PathLineHash> starts;
  // All keys are made here, before the parallel lookup, which then only reads the map. With no
  // insertion afterwards, the pointers it stores stay valid.
  for (const auto& f : fragments) {
    if (is_signature_kind(f.kind)) starts.try_emplace(PathLine{f.id.path(), f.id.start_line()});
  }
  if (!starts.empty()) {
    std::vector<std::vector<Span>*> start_of(fragments.size(), nullptr);
    each_fragment([&](std::size_t k) {
      const auto& f = fragments[k];
      auto it = starts.find(PathLine{f.id.path(), f.id.start_line()});
      if (it != starts.end()) start_of[k] = &it->second;
    });
    // Done serially because several fragments can share one list. The scores are copied into the
    // spans, so the next pass can overwrite score_at in parallel without one fragment reading
    // another's slot.
    for (std::size_t k = 0; k < fragments.size(); ++k)
      if (start_of[k]) start_of[k]->push_back(Span{fragments[k].id.end_line(), score_at[k]});
  }

  // A fragment's slot of score_at becomes its rescue score; flag says it may be picked.
  each_fragment([&](std::size_t k) {
    flag[k] = 0;
    const auto& f = fragments[k];
    if (selected.contains(f.id) || is_changed(f.id)) return;
    const auto& path = f.id.path();
    if (changed_paths.contains(path) || selected_paths.contains(path)) return;
    double score = score_at[k];
    if (is_signature_kind(f.kind)) {
      const auto& spans = starts.at(PathLine{path, f.id.start_line()});
      for (const auto& sp : spans) {
        if (sp.end >= f.id.end_line()) score = std::max(score, sp.score);
      }
    }
    // The threshold is above zero, so a fragment without a score passes only if it is a signature
    // raised by a fuller one.
    if (!(total_order_key(score) >= total_order_key(threshold))) return;
    if (f.token_count > rb) return;
    if (restriction != nullptr && !restriction->contains(path)) return;
    score_at[k] = score;
    flag[k] = 1;
  });
  std::vector<std::pair<double, const Fragment*>> picks;
  for (std::size_t k = 0; k < fragments.size(); ++k)
    if (flag[k]) picks.emplace_back(score_at[k], &fragments[k]);
  // A signature often ties with the fragment that lent it its score, and then the fuller one goes
  // first. The id settles what is left, so the order does not depend on that of the input.
  std::stable_sort(picks.begin(), picks.end(), [](const auto& a, const auto& b) {
    auto ka = total_order_key(a.first), kb = total_order_key(b.first);
    if (ka != kb) return ka > kb;
    bool sa = is_signature_kind(a.second->kind), sb = is_signature_kind(b.second->kind);
    if (sa != sb) return !sa;
    return a.second->id < b.second->id;
  });

  auto index = IntervalIndex::of(selection);
  std::uint64_t used = 0;
  for (const auto& [score, f] : picks) {
    // The path is marked only when something was added, so a signature can stand in for a body
    // that did not fit: with 300 of 400 tokens used, a body of 150 is skipped and its signature of
    // 30 is taken.
    if (selected_paths.contains(f->id.path())) continue;
    if (used + f->token_count > rb) continue;
    if (overlaps(index, f->id)) continue;
    selection.push_back(*f);
    insert_fragment_id(index, f->id);
    selected_paths.insert(f->id.path());
    used += f->token_count;
  }
}

// Summed in 64 bits, since the 32-bit counts of a long list could overflow their own type.
std::uint64_t token_sum(const std::vector<Fragment>& list) {
  std::uint64_t sum = 0;
  for (const auto& f : list) sum += f.token_count;
  return sum;
}

}  // namespace vornask
