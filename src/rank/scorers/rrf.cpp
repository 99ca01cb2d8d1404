/*
 * Fuses the ego and bm25 rankings by position alone, so the differing scales of their scores do
 * not matter. Each call gets both component runs, adds up the reciprocal ranks and passes the
 * result to the shared finishing step. The scorer object only carries the depth and the rank
 * constant.
 */
#include "rank/scorers/rrf.hpp"

#include <utility>

#include "rank/modes.hpp"

namespace vornask {

namespace {

class RrfScorer final : public Scorer {
 public:
  RrfScorer(std::uint64_t depth, double k) : depth_(depth), k_(k) {}
  ScoredRun score(const ScoringInputs& in) const override {
    return rrf_score(depth_, k_, in.fragments, in.seeds, in.root, in.governor);
  }

 private:
  std::uint64_t depth_;
  double k_;
};

}  // namespace

ScoreMap rrf_fuse(const FusionComponents& c, const FragmentIdSet& seeds, double rrf_k) {
  ScoreMap fused;
  auto add_ranks = [&](const ScoreMap& scores, const FragmentIdSet& candidates) {
    std::vector<RankedPair> list;
    for (const auto& [id, s] : scores) {
      // Filtering comes before ranking, so seeds and non-candidates take up no positions.
      if (s > 0.0 && !seeds.contains(id) && candidates.contains(id)) list.push_back({id, s});
    }
    sort_ranking(list);
    for (std::size_t pos = 0; pos < list.size(); ++pos) {
      // With rrf_k = 60, a fragment first in one list and third in the other gets 1/61 + 1/63,
      // about 0.0323; absence from a list adds nothing.
      fused[list[pos].id] += 1.0 / (static_cast<double>(pos + 1) + rrf_k);
    }
  };
  add_ranks(c.ego.scores, c.ego_candidates);
  add_ranks(c.bm25.scores, c.bm25_candidates);
  scale_scores_to_max(fused);
  // Seeds are set after scaling; set earlier, their 1.0 would be the maximum and leave the other
  // scores tiny.
  for (const auto& s : seeds) fused[s] = 1.0;
  return fused;
}

ScoredRun rrf_score(std::uint64_t graph_depth, double rrf_k, const std::vector<Fragment>& fragments,
                    const FragmentIdSet& seeds, const std::string& root, const GovernorHandle& governor) {
  FusionComponents c = fusion_component_scores(graph_depth, fragments, seeds, root, governor);
  ScoreMap fused = rrf_fuse(c, seeds, rrf_k);
  return finish_fused_run(std::move(c), std::move(fused), fragments, seeds);
}

std::unique_ptr<Scorer> make_rrf_scorer(const ScoringParams& params) {
  return std::make_unique<RrfScorer>(params.graph_depth, rrf_k());
}

}  // namespace vornask
