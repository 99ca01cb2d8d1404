// Seed weights from the changed lines and personalized PageRank by residual
// pushing over one direction of the project graph's rows.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "git/git.hpp"
#include "rank/graph.hpp"
#include "base/types.hpp"

namespace vornask {

// How much of each changed fragment the diff touched; every value > 0.
using SeedWeights = std::unordered_map<FragmentId, double, FragmentIdHash>;

// The new-side lines a hunk changed: [first, last]. A pure deletion counts
// the line it follows (line 1 at the top of a file).
struct ChangedSpan {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};
ChangedSpan changed_span(const ChangedHunk& hunk);

// With `overlap` off each touching hunk adds its line count; with it on, the
// number of the fragment's lines inside the hunk's span.
SeedWeights changed_line_weights(const std::vector<ChangedHunk>& hunks, const FragmentIdSet& seeds,
                                 const std::vector<Fragment>& fragments, bool overlap);

struct PprResult {
  std::vector<double> scores;  // one per node of the rows
  std::uint64_t pushes = 0;
  bool truncated = false;
};

// One personalized PageRank run over `rows`. Bounded by
// min(push_cap, push_per_node * n) pushes and by the governor checkpoint of
// the calling thread (every 4096 pushes).
PprResult personalized_pagerank(const AdjacencyRows& rows, const FragmentIdSet& seeds, const SeedWeights* weights,
                                double alpha, double epsilon);

}  // namespace vornask
