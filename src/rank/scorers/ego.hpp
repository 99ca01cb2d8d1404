// The "ego" mode: the bounded neighbourhood of the changed fragments in the
// project graph, each hop decaying the weight, plus a small bonus for shared
// identifiers.
#pragma once

#include <cstdint>
#include <vector>

#include "rank/scoring.hpp"

namespace vornask {

ScoredRun ego_score(std::uint64_t graph_depth, const std::vector<Fragment>& fragments, const FragmentIdSet& seeds,
                    const std::string& root, const GovernorHandle& governor);

// The ego scores over the graph: the walks from every seed source and the
// lexical bonus. With a governor, the walks poll it and stop when it stops
// the run; a source not walked by then adds only its own weight.
ScoreMap ego_graph_scores(const ProjectGraph& graph, const std::vector<Fragment>& fragments, const FragmentIdSet& seeds,
                          std::uint64_t graph_depth, ResourceGovernor* governor = nullptr);

struct ReachEntry {
  std::uint32_t node = 0;
  std::uint32_t hops = 0;
  double weight = 0.0;
};

// Breadth-first walk of `depth` hops in both edge directions; per node the
// strongest product of edge weights over the fewest hops, ascending nodes.
std::vector<ReachEntry> ego_walk(const AdjacencyRows& forward, const AdjacencyRows& reverse, std::uint64_t depth,
                                 std::uint32_t source, double weight);

}  // namespace vornask
