/*
 * Scores fragments by personalized PageRank from the seeds, run over both edge directions at once,
 * and then lifts fragments close to changed lines. The run first builds the graph, then scores it,
 * and filters candidates last, because the filter needs both the scores and the graph. PageRank is
 * skipped without seeds or a usable graph, but the proximity step still works from the hunks
 * alone.
 */
#include "rank/scorers/ppr.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "rank/modes.hpp"

namespace vornask {

namespace {

class PprScorer final : public Scorer {
 public:
  explicit PprScorer(double alpha) : alpha_(alpha) {}
  ScoredRun score(const ScoringInputs& in) const override { return ppr_score(alpha_, in); }

 private:
  double alpha_;
};

}  // namespace

PprGraphScores ppr_graph_scores(const ProjectGraph& graph, const PprSettings& settings, const ScoringInputs& in) {
  const FilteringParams& filtering = filtering_params();
  PprGraphScores out;
  if (!in.seeds.empty() && graph.fragment_count != 0 && graph.forward && graph.reverse) {
    PprResult fwd;
    PprResult rev;
    const auto& forward = *graph.forward;
    const auto& reverse = *graph.reverse;
    // Isolated: a thread waiting here must not pick up another run's work
    // while its own run's governor is installed.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_invoke(
          [&] { fwd = personalized_pagerank(forward, in.seeds, &in.seed_weights, settings.alpha, settings.epsilon); },
          [&] { rev = personalized_pagerank(reverse, in.seeds, &in.seed_weights, settings.alpha, settings.epsilon); });
    });
    const std::uint32_t n = forward.node_count;
    std::vector<double> blended(n, 0.0);
    double sum = 0.0;
    for (std::uint32_t i = 0; i < n; ++i) {
      // A result may hold fewer scores than the graph has nodes; the missing ones count as zero.
      const double f = i < fwd.scores.size() ? fwd.scores[i] : 0.0;
      const double r = i < rev.scores.size() ? rev.scores[i] : 0.0;
      // With the default forward blend of 0.4, a forward score of 0.5 and a reverse score of 0.25
      // give 0.25 * 0.6 + 0.5 * 0.4 = 0.35.
      blended[i] = r * (1.0 - settings.forward_blend) + f * settings.forward_blend;
      sum += blended[i];
    }
    // The blend is rescaled to sum to 1; an all-zero blend is left alone to avoid dividing by
    // zero.
    if (sum > 0.0) {
      for (auto& b : blended) b /= sum;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      if (blended[i] > 0.0) out.scores[(*forward.nodes)[i]] = blended[i];
    }
    out.forward_pushes = fwd.pushes;
    out.reverse_pushes = rev.pushes;
    out.truncated = fwd.truncated || rev.truncated;
    if (out.truncated && in.governor) record_degradation(*in.governor, LimitReason::DiffusionTruncated);
  }

  // Fragments near the changed lines of their own file get a small floor.
  std::unordered_map<std::string_view, std::vector<ChangedSpan>> spans;
  // The keys are views into the paths of the hunks, which stay alive for the whole call.
  for (const auto& h : in.hunks) {
    if (h.path) spans[std::string_view(*h.path)].push_back(changed_span(h));
  }
  // A negative value marks a fragment without proximity: a seed, or one in a file without hunks.
  std::vector<double> proximity(in.fragments.size(), -1.0);
  if (!spans.empty()) {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::size_t{0}, in.fragments.size(), [&](std::size_t i) {
        const Fragment& f = in.fragments[i];
        if (!in.seeds.empty() && in.seeds.contains(f.id)) return;
        auto it = spans.find(std::string_view(f.id.path()));
        if (it == spans.end()) return;
        std::uint32_t d = std::numeric_limits<std::uint32_t>::max();
        for (const auto& span : it->second) {
          std::uint32_t one;
          if (f.id.end_line() < span.first) {
            one = span.first - f.id.end_line();
          } else if (f.id.start_line() <= span.last) {
            one = 0;
          } else {
            one = f.id.start_line() - span.last;
          }
          d = std::min(d, one);
        }
        // The half-decay is the distance at which the weight halves: with h = 10, d = 10 gives
        // weight / 2 and d = 30 gives weight / 4. When h is 0, any positive distance yields zero,
        // so only overlapping fragments gain.
        const double h = f.kind == FragmentKind::Definition ? filtering.definition_proximity_half_decay
                                                            : filtering.proximity_half_decay;
        // Touching the span is the full weight, also with a half-decay of 0.
        proximity[i] = d == 0 ? filtering.proximity_weight
                              : filtering.proximity_weight / (1.0 + static_cast<double>(d) / h);
      });
    });
  }
  // The parallel loop wrote only to its own slots; the shared score map is changed here, on one
  // thread.
  for (std::size_t i = 0; i < in.fragments.size(); ++i) {
    if (!(proximity[i] >= 0.0)) continue;
    const FragmentId& id = in.fragments[i].id;
    // The floor raises a score and never adds to it or lowers it. It comes after normalisation, so
    // the final scores may sum to more than 1.
    if (proximity[i] > score_or_zero(out.scores, id)) out.scores[id] = proximity[i];
  }
  return out;
}

ScoredRun ppr_score(double alpha, const ScoringInputs& in) {
  const PprParams& params = ppr_params();
  RunGraph rg = build_run_graph(in.fragments, in.seeds, in.root, in.governor);
  ScoredRun run;
  run.graph = std::move(rg.graph);
  run.admission = std::move(rg.admission);
  run.graph_build_ms = rg.graph_build_ms;
  PprGraphScores scored = ppr_graph_scores(run.graph, PprSettings{alpha, params.epsilon, params.forward_blend}, in);
  run.scores = std::move(scored.scores);
  run.forward_pushes = scored.forward_pushes;
  run.reverse_pushes = scored.reverse_pushes;
  run.truncated = scored.truncated;
  run.candidates = candidate_fragments(in.fragments, in.seeds, run.scores, run.graph);
  return run;
}

std::unique_ptr<Scorer> make_ppr_scorer(const ScoringParams& params) { return std::make_unique<PprScorer>(params.alpha); }

}  // namespace vornask
