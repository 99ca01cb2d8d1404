/*
 * Runs the ego and bm25 scorers over the same fragments and seeds, notes the ids each one kept,
 * and later turns a fused score map into a finished run. A fusing mode calls the component step
 * first, fuses the two score maps itself, then hands both to the finishing step, which consumes
 * them. The shared sort gives every ranking one repeatable order.
 */
#include "rank/scorers/fusion.hpp"

#include <algorithm>
#include <compare>
#include <utility>

#include "rank/scorers/bm25.hpp"
#include "rank/scorers/ego.hpp"

namespace vornask {

FusionComponents fusion_component_scores(std::uint64_t graph_depth, const std::vector<Fragment>& fragments,
                                         const FragmentIdSet& seeds, const std::string& root,
                                         const GovernorHandle& governor) {
  FusionComponents c;
  c.ego = ego_score(graph_depth, fragments, seeds, root, governor);
  c.bm25 = bm25_score(fragments, seeds);
  for (const auto& f : c.ego.candidates) c.ego_candidates.insert(f.id);
  for (const auto& f : c.bm25.candidates) c.bm25_candidates.insert(f.id);
  return c;
}

ScoredRun finish_fused_run(FusionComponents components, ScoreMap fused, const std::vector<Fragment>& fragments,
                           const FragmentIdSet& seeds) {
  FragmentIdSet united = components.ego_candidates;
  united.insert(components.bm25_candidates.begin(), components.bm25_candidates.end());
  const std::vector<Fragment> pool = fragments_in_set(fragments, united);
  ScoredRun run;
  // The filter reads the ego graph, so it must run before the graph is moved into the run.
  run.candidates = candidate_fragments(pool, seeds, fused, components.ego.graph);
  run.graph = std::move(components.ego.graph);
  run.scores = std::move(fused);
  run.admission = components.ego.admission;
  run.graph_build_ms = components.ego.graph_build_ms;
  return run;
}

void sort_ranking(std::vector<RankedPair>& list) {
  std::sort(list.begin(), list.end(), [](const RankedPair& a, const RankedPair& b) {
    // An ordinary comparison of doubles is no valid sort order once a NaN appears; this one places
    // every value.
    auto c = std::strong_order(a.score, b.score);
    if (c != 0) return c > 0;
    return a.id < b.id;
  });
}

}  // namespace vornask
