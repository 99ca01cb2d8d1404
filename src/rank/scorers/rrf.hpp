// The "rrf" mode: reciprocal rank fusion of the ego and bm25 rankings.
#pragma once

#include <cstdint>
#include <vector>

#include "rank/scorers/fusion.hpp"

namespace vornask {

ScoredRun rrf_score(std::uint64_t graph_depth, double rrf_k, const std::vector<Fragment>& fragments,
                    const FragmentIdSet& seeds, const std::string& root, const GovernorHandle& governor);

// Reciprocal rank fusion of the two components, normalised to a best of 1.0;
// every seed 1.0.
ScoreMap rrf_fuse(const FusionComponents& components, const FragmentIdSet& seeds, double rrf_k);

}  // namespace vornask
