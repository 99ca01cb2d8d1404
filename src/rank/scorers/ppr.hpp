// The "ppr" mode: personalized PageRank from the changed fragments over the
// project graph, forward and reverse runs blended, with a small floor for the
// fragments near the changed lines.
#pragma once

#include <cstdint>

#include "rank/scoring.hpp"

namespace vornask {

struct PprSettings {
  double alpha = kDefaultAlpha;
  double epsilon = 0.0001;
  double forward_blend = 0.4;
};
struct PprGraphScores {
  ScoreMap scores;
  std::uint64_t forward_pushes = 0;
  std::uint64_t reverse_pushes = 0;
  bool truncated = false;
};
// The ppr scores over the graph: forward and reverse PageRank blended and
// normalised, then the proximity floor near the changed lines. Records
// "diffusion_truncated" on the inputs' governor when a run stopped early.
PprGraphScores ppr_graph_scores(const ProjectGraph& graph, const PprSettings& settings, const ScoringInputs& in);

ScoredRun ppr_score(double alpha, const ScoringInputs& in);

}  // namespace vornask
