// The "pit" mode: the ego and bm25 rankings turned into comparable values
// (percentiles or max-normalised), blended with a bonus where both rank a
// fragment near the top, then shaped onto the ego scores.
#pragma once

#include <cstdint>
#include <vector>

#include "rank/scorers/fusion.hpp"

namespace vornask {

struct PitState {
  std::uint64_t graph_depth = 2;
  double blend = 0.65;
  double agreement_bonus = 0.1;
  std::uint64_t agreement_top_k = 20;
};
ScoredRun pit_score(const PitState& state, const std::vector<Fragment>& fragments, const FragmentIdSet& seeds,
                    const std::string& root, const GovernorHandle& governor);

struct PitTransformed {
  ScoreMap values;
  FragmentIdSet top;
};
// `maxnorm` selects max normalisation, otherwise percentiles.
PitTransformed pit_transform(const ScoreMap& scores, const FragmentIdSet& seeds, const FragmentIdSet& candidates,
                             std::uint64_t agreement_top_k, bool maxnorm);

// Transformed-score fusion with the agreement bonus, shaped onto the ego
// scores ("quantile") or normalised ("flat").
ScoreMap pit_fuse(const FusionComponents& components, const FragmentIdSet& seeds, const PitState& state, bool maxnorm,
                  bool flat);

}  // namespace vornask
