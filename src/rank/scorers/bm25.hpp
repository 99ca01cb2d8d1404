// The "bm25" mode: lexical ranking of every other fragment against the terms
// of the changed fragments; no project graph.
#pragma once

#include <vector>

#include "rank/scoring.hpp"

namespace vornask {

ScoredRun bm25_score(const std::vector<Fragment>& fragments, const FragmentIdSet& seeds);

}  // namespace vornask
