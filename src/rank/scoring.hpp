// Scoring: every fragment of a run rated by its relatedness to the changed
// lines. What every scoring mode shares lives here: the inputs, the answer,
// the one-call `Scorer`, the project graph the graph scorers build and the
// candidate filter. The modes are the rows of rank/modes.hpp; each scorer is
// a file of its own under rank/scorers/.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "edges/mod.hpp"
#include "config/effective_config.hpp"
#include "git/git.hpp"
#include "rank/graph.hpp"
#include "rank/ppr.hpp"
#include "run/resource.hpp"
#include "base/types.hpp"

namespace vornask {

struct ScoredRun {
  std::vector<Fragment> candidates;  // what the selection may choose from
  ProjectGraph graph;
  ScoreMap scores;
  AdmissionReport admission;
  double graph_build_ms = 0.0;
  std::uint64_t forward_pushes = 0;
  std::uint64_t reverse_pushes = 0;
  bool truncated = false;
};

// The inputs every scorer receives; each reads what it needs.
struct ScoringInputs {
  const std::vector<Fragment>& fragments;  // run order
  const FragmentIdSet& seeds;              // changed fragments
  const std::vector<ChangedHunk>& hunks;
  const std::string& root;
  const SeedWeights& seed_weights;  // overlap counting off
  const GovernorHandle& governor;
  // A caller that reads only the graph (impact) clears it: a scorer whose
  // scores leave no other trace may then build the graph alone.
  bool scores_read = true;
};

class Scorer {
 public:
  virtual ~Scorer() = default;
  // Cannot fail: limits are recorded on the governor.
  virtual ScoredRun score(const ScoringInputs& in) const = 0;
};

// --- pieces the scorers share ---------------------------------------------------

using SeedMap = std::unordered_map<FragmentId, double, FragmentIdHash>;

// Polls the run's governor (none: go on); false once the run must stop, so
// a scoring step that has not begun is left out.
bool scoring_going(const GovernorHandle& governor);

// Changed fragments at 1.0; the largest fragment of each changed file at the
// containment weight unless it is itself changed.
SeedMap ego_seed_map(const std::vector<Fragment>& fragments, const FragmentIdSet& seeds);

struct RunGraph {
  ProjectGraph graph;
  AdmissionReport admission;
  double graph_build_ms = 0.0;
};
// Edges, file admission and the project graph, as the graph scorers share them.
RunGraph build_run_graph(const std::vector<Fragment>& fragments, const FragmentIdSet& seeds, const std::string& root,
                         const GovernorHandle& governor);

bool is_seeded_or_scored(const Fragment& f, const FragmentIdSet& seeds, const ScoreMap& scores);
double score_or_zero(const ScoreMap& scores, const FragmentId& id);
// Divides every score by the largest, when that is positive (a NaN is never
// the largest), so the best fragment scores 1.
void scale_scores_to_max(ScoreMap& scores);
// Copies of the given fragments, in order. A copy duplicates the identifier
// set, so large lists are copied on the pool.
std::vector<Fragment> copy_fragments(const std::vector<const Fragment*>& picked);

// --- candidates and subsets ---------------------------------------------------

// The list a graph scorer hands to the selection, sorted by id.
std::vector<Fragment> candidate_fragments(const std::vector<Fragment>& fragments, const FragmentIdSet& seeds,
                                          const ScoreMap& scores, const ProjectGraph& graph);

// Score descending (total order, missing = +0.0), then id ascending.
bool score_order(const Fragment& x, const Fragment& y, const ScoreMap& scores);

// Files of `keep_whole` stay whole, other files keep their best 30; sorted by id.
std::vector<Fragment> cap_fragments_per_file(std::vector<Fragment> fragments, const FragmentIdSet& keep_whole,
                                             const ScoreMap& scores);
// The same over pointers, so only the fragments kept need copying.
std::vector<const Fragment*> cap_fragment_pointers_per_file(std::vector<const Fragment*> fragments,
                                                           const FragmentIdSet& keep_whole, const ScoreMap& scores);
std::vector<Fragment> retain_seeded_or_scored(std::vector<Fragment> fragments, const FragmentIdSet& seeds,
                                              const ScoreMap& scores);
std::vector<Fragment> fragments_in_set(const std::vector<Fragment>& fragments, const FragmentIdSet& ids);

}  // namespace vornask
