// What the fusion modes "rrf" and "pit" share: both rank by the ego and bm25
// scorers, then fuse the two rankings each in its own way.
#pragma once

#include <cstdint>
#include <vector>

#include "rank/scoring.hpp"

namespace vornask {

struct FusionComponents {
  ScoredRun ego;
  ScoredRun bm25;
  FragmentIdSet ego_candidates;
  FragmentIdSet bm25_candidates;
};

FusionComponents fusion_component_scores(std::uint64_t graph_depth, const std::vector<Fragment>& fragments,
                                         const FragmentIdSet& seeds, const std::string& root,
                                         const GovernorHandle& governor);

// The answer of a fused mode: the candidates of both components filtered by
// the fused scores, over the ego component's graph.
ScoredRun finish_fused_run(FusionComponents components, ScoreMap fused, const std::vector<Fragment>& fragments,
                           const FragmentIdSet& seeds);

// A fragment's place in one component's ranking.
struct RankedPair {
  FragmentId id;
  double score;
};
// Highest score first (total order of doubles), then id ascending.
void sort_ranking(std::vector<RankedPair>& list);

}  // namespace vornask
