// Scoring modes: every fragment of a run rated by its relatedness to the
// changed lines. "ppr" (personalized PageRank), "ego" (bounded graph
// neighbourhood, the default), "bm25" (lexical), and the fusions "rrf" and
// "pit" of ego and bm25. Each mode is a `Scorer` called once per run.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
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

// Lower-cases the text and matches it exactly against the five mode names;
// otherwise the error text
//   unknown scoring_mode '<lowered>': expected one of ppr|ego|bm25|rrf|pit
std::expected<ScoringMode, std::string> parse_scoring_mode(std::string_view text);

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
};

class Scorer {
 public:
  virtual ~Scorer() = default;
  // Cannot fail: limits are recorded on the governor.
  virtual ScoredRun score(const ScoringInputs& in) const = 0;
};

// The scorer of the mode, with its state taken from the run's parameters.
std::unique_ptr<Scorer> make_scorer(ScoringMode mode, const ScoringParams& params);

// --- individual scorers -------------------------------------------------------

ScoredRun ppr_score(double alpha, const ScoringInputs& in);
ScoredRun ego_score(std::uint64_t graph_depth, const std::vector<Fragment>& fragments, const FragmentIdSet& seeds,
                    const std::string& root, const GovernorHandle& governor);
ScoredRun bm25_score(const std::vector<Fragment>& fragments, const FragmentIdSet& seeds);
ScoredRun rrf_score(std::uint64_t graph_depth, double rrf_k, const std::vector<Fragment>& fragments,
                    const FragmentIdSet& seeds, const std::string& root, const GovernorHandle& governor);

struct PitState {
  std::uint64_t graph_depth = 2;
  double blend = 0.65;
  double agreement_bonus = 0.1;
  std::uint64_t agreement_top_k = 20;
};
ScoredRun pit_score(const PitState& state, const std::vector<Fragment>& fragments, const FragmentIdSet& seeds,
                    const std::string& root, const GovernorHandle& governor);

// --- scoring over a built graph ------------------------------------------------

struct PprSettings {
  double alpha = 0.6;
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

// The ego scores over the graph: the walks from every seed source and the
// lexical bonus. With a governor, the walks poll it and stop when it stops
// the run; a source not walked by then adds only its own weight.
ScoreMap ego_graph_scores(const ProjectGraph& graph, const std::vector<Fragment>& fragments, const FragmentIdSet& seeds,
                          std::uint64_t graph_depth, ResourceGovernor* governor = nullptr);

// --- ego pieces ---------------------------------------------------------------

using SeedMap = std::unordered_map<FragmentId, double, FragmentIdHash>;

// Changed fragments at 1.0; the largest fragment of each changed file at the
// containment weight unless it is itself changed.
SeedMap ego_seed_map(const std::vector<Fragment>& fragments, const FragmentIdSet& seeds);

struct ReachEntry {
  std::uint32_t node = 0;
  std::uint32_t hops = 0;
  double weight = 0.0;
};

// Breadth-first walk of `depth` hops in both edge directions; per node the
// strongest product of edge weights over the fewest hops, ascending nodes.
std::vector<ReachEntry> ego_walk(const AdjacencyRows& forward, const AdjacencyRows& reverse, std::uint64_t depth,
                                 std::uint32_t source, double weight);

// --- fusion pieces --------------------------------------------------------------

struct FusionComponents {
  ScoredRun ego;
  ScoredRun bm25;
  FragmentIdSet ego_candidates;
  FragmentIdSet bm25_candidates;
};

FusionComponents fusion_component_scores(std::uint64_t graph_depth, const std::vector<Fragment>& fragments,
                                         const FragmentIdSet& seeds, const std::string& root,
                                         const GovernorHandle& governor);

struct PitTransformed {
  ScoreMap values;
  FragmentIdSet top;
};
// `maxnorm` selects max normalisation, otherwise percentiles.
PitTransformed pit_transform(const ScoreMap& scores, const FragmentIdSet& seeds, const FragmentIdSet& candidates,
                             std::uint64_t agreement_top_k, bool maxnorm);

// Reciprocal rank fusion of the two components, normalised to a best of 1.0;
// every seed 1.0.
ScoreMap rrf_fuse(const FusionComponents& components, const FragmentIdSet& seeds, double rrf_k);
// Transformed-score fusion with the agreement bonus, shaped onto the ego
// scores ("quantile") or normalised ("flat").
ScoreMap pit_fuse(const FusionComponents& components, const FragmentIdSet& seeds, const PitState& state, bool maxnorm,
                  bool flat);

ScoredRun finish_fused_run(FusionComponents components, ScoreMap fused, const std::vector<Fragment>& fragments,
                           const FragmentIdSet& seeds);

// --- candidates and subsets ---------------------------------------------------

// The list a graph scorer hands to the selection, sorted by id.
std::vector<Fragment> candidate_fragments(const std::vector<Fragment>& fragments, const FragmentIdSet& seeds,
                                          const ScoreMap& scores, const ProjectGraph& graph);

// Score descending (total order, missing = +0.0), then id ascending.
bool score_order(const Fragment& x, const Fragment& y, const ScoreMap& scores);

// Files of `keep_whole` stay whole, other files keep their best 30; sorted by id.
std::vector<Fragment> cap_fragments_per_file(std::vector<Fragment> fragments, const FragmentIdSet& keep_whole,
                                             const ScoreMap& scores);
std::vector<Fragment> retain_seeded_or_scored(std::vector<Fragment> fragments, const FragmentIdSet& seeds,
                                              const ScoreMap& scores);
std::vector<Fragment> fragments_in_set(const std::vector<Fragment>& fragments, const FragmentIdSet& ids);

}  // namespace vornask
