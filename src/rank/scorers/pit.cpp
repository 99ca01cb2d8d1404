/*
 * Turns the ego and bm25 scores into values that can be compared, blends them and returns the
 * result as a scored run. The transform leaves seeds out before ranking, so the blended values
 * belong to non-seeds only, and the fusion puts the seeds back as its last step. Unless the flat
 * shape is chosen, the blend normally decides just the order, while the final numbers are borrowed
 * from the ego scores.
 */
#include "rank/scorers/pit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "rank/modes.hpp"

namespace vornask {

namespace {

class PitScorer final : public Scorer {
 public:
  explicit PitScorer(PitState state) : state_(state) {}
  ScoredRun score(const ScoringInputs& in) const override {
    return pit_score(state_, in.fragments, in.seeds, in.root, in.governor);
  }

 private:
  PitState state_;
};

}  // namespace

// Ranks every positive non-seed score but writes values for candidates only. A fragment that was
// filtered out therefore still takes up a rank and lowers the percentiles of those below it.
PitTransformed pit_transform(const ScoreMap& scores, const FragmentIdSet& seeds, const FragmentIdSet& candidates,
                             std::uint64_t agreement_top_k, bool maxnorm) {
  PitTransformed out;
  std::vector<RankedPair> list;
  for (const auto& [id, s] : scores) {
    if (s > 0.0 && !seeds.contains(id)) list.push_back({id, s});
  }
  if (list.empty()) return out;
  sort_ranking(list);
  const std::size_t n = list.size();
  if (maxnorm) {
    // The list is sorted, so its front is the maximum. The lower bound keeps the divisor a normal
    // double when all scores are vanishingly small.
    const double d = std::max(list.front().score, std::numeric_limits<double>::min());
    for (const auto& p : list) {
      if (candidates.contains(p.id)) out.values[p.id] = p.score / d;
    }
  } else {
    for (std::size_t first = 0; first < n;) {
      std::size_t last = first;
      while (last + 1 < n && list[last + 1].score == list[first].score) ++last;
      // Equal scores share the mean of their positions. For scores 9, 5, 5, 1 the values are 1.0,
      // then 1 - 1.5/4 = 0.625 for both fives, then 1 - 3/4 = 0.25.
      const double value = 1.0 - (static_cast<double>(first + last) / 2.0) / static_cast<double>(n);
      for (std::size_t k = first; k <= last; ++k) {
        if (candidates.contains(list[k].id)) out.values[list[k].id] = value;
      }
      first = last + 1;
    }
  }
  for (const auto& p : list) {
    // The limit counts candidates, not list positions, so skipped fragments do not use up places.
    if (out.top.size() >= agreement_top_k) break;
    if (candidates.contains(p.id)) out.top.insert(p.id);
  }
  return out;
}

ScoredRun pit_score(const PitState& state, const std::vector<Fragment>& fragments, const FragmentIdSet& seeds,
                    const std::string& root, const GovernorHandle& governor) {
  FusionComponents c = fusion_component_scores(state.graph_depth, fragments, seeds, root, governor);
  ScoreMap fused = pit_fuse(c, seeds, state, pit_transform_from_env() == "maxnorm", pit_shape_from_env() == "flat");
  return finish_fused_run(std::move(c), std::move(fused), fragments, seeds);
}

ScoreMap pit_fuse(const FusionComponents& c, const FragmentIdSet& seeds, const PitState& state, bool maxnorm,
                  bool flat) {
  const PitTransformed ego = pit_transform(c.ego.scores, seeds, c.ego_candidates, state.agreement_top_k, maxnorm);
  const PitTransformed lex = pit_transform(c.bm25.scores, seeds, c.bm25_candidates, state.agreement_top_k, maxnorm);

  ScoreMap fused;
  auto fuse = [&](const FragmentId& id) {
    if (fused.contains(id)) return;
    // A fragment missing from one component counts as zero there, so with a blend of 0.65 one
    // known only to bm25 reaches at most 0.35.
    double value = state.blend * score_or_zero(ego.values, id) + (1.0 - state.blend) * score_or_zero(lex.values, id);
    if (ego.top.contains(id) && lex.top.contains(id)) value += state.agreement_bonus;
    fused[id] = value;
  };
  for (const auto& [id, v] : ego.values) fuse(id);
  for (const auto& [id, v] : lex.values) fuse(id);

  if (flat) {
    scale_scores_to_max(fused);
    for (const auto& s : seeds) fused[s] = 1.0;
  } else {
    std::vector<double> ref;
    for (const auto& [id, s] : c.ego.scores) {
      if (s > 0.0 && !seeds.contains(id) && c.ego_candidates.contains(id)) ref.push_back(s);
    }
    // Ascending order makes a higher quantile pick a larger ego score below.
    std::sort(ref.begin(), ref.end());
    std::vector<RankedPair> order;
    for (const auto& [id, v] : fused) {
      if (v > 0.0) order.push_back({id, v});
    }
    sort_ranking(order);
    ScoreMap shaped;
    const std::size_t n = order.size();
    const std::size_t m = ref.size();
    // Without ego scores to borrow there is nothing to shape onto, so the blended values stand as
    // they are.
    if (m == 0) {
      for (const auto& p : order) shaped[p.id] = p.score;
    } else if (n == 1) {
      // A single entry takes the best ego score; the general formula would divide by n - 1 = 0.
      shaped[order.front().id] = ref[m - 1];
    } else {
      for (std::size_t first = 0; first < n;) {
        std::size_t last = first;
        while (last + 1 < n && order[last + 1].score == order[first].score) ++last;
        // Quantile 1 is the best rank and 0 the last. With n = 3 and m = 5 the three ranks give q
        // = 1, 0.5 and 0, which round to indexes 4, 2 and 0. Ties share their mean position and so
        // one reference score.
        const double q =
            (static_cast<double>(n - 1) - static_cast<double>(first + last) / 2.0) / static_cast<double>(n - 1);
        auto index = static_cast<std::size_t>(std::floor(q * static_cast<double>(m - 1) + 0.5));
        index = std::min(index, m - 1);
        for (std::size_t k = first; k <= last; ++k) shaped[order[k].id] = ref[index];
        first = last + 1;
      }
    }
    for (const auto& s : seeds) {
      // Seeds keep their own ego score; a seed the ego run did not score gets no entry.
      auto it = c.ego.scores.find(s);
      if (it != c.ego.scores.end()) shaped[s] = it->second;
    }
    fused = std::move(shaped);
  }
  return fused;
}

std::unique_ptr<Scorer> make_pit_scorer(const ScoringParams& params) {
  const PitParams& pit = pit_params();
  return std::make_unique<PitScorer>(PitState{params.graph_depth, pit.blend, pit.agreement_bonus, pit.agreement_top_k});
}

}  // namespace vornask
