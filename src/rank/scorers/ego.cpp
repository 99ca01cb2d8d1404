#include "rank/scorers/ego.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "rank/modes.hpp"

namespace vornask {

namespace {

// Reusable per-thread walk arrays; only the touched entries are reset, so a
// walk costs what it visits rather than the node count.
struct WalkScratch {
  std::vector<std::uint32_t> hops;
  std::vector<double> best;
  std::vector<std::uint32_t> visited;
  std::vector<std::uint32_t> frontier;
  std::vector<std::uint32_t> next;

  void prepare(std::uint32_t n) {
    if (hops.size() != n) {
      hops.assign(n, std::numeric_limits<std::uint32_t>::max());
      best.assign(n, 0.0);
    }
  }
};

// Relaxations between two polls inside one walk: a walk over a large graph
// must not run on past the deadline.
constexpr std::uint64_t EGO_WALK_POLL_INTERVAL = 1 << 16;

// One walk into `out`, in visiting order unless `sorted`. False when the
// governor stopped the run during the walk; `out` is then incomplete.
bool walk_into(WalkScratch& s, const AdjacencyRows& forward, const AdjacencyRows& reverse, std::uint64_t depth,
               std::uint32_t source, double weight, bool sorted, ResourceGovernor* governor,
               std::vector<ReachEntry>& out) {
  constexpr auto UNSEEN = std::numeric_limits<std::uint32_t>::max();
  s.prepare(forward.node_count);
  s.visited.clear();
  s.frontier.clear();
  s.hops[source] = 0;
  s.best[source] = weight;
  s.visited.push_back(source);
  s.frontier.push_back(source);
  std::uint64_t relaxed = 0;
  bool going = true;
  for (std::uint64_t level64 = 1; going && level64 <= depth && !s.frontier.empty(); ++level64) {
    const auto level = static_cast<std::uint32_t>(std::min<std::uint64_t>(level64, UNSEEN - 1));
    s.next.clear();
    for (std::uint32_t u : s.frontier) {
      const double bu = s.best[u];
      auto relax = [&](const AdjacencyRows& rows) {
        for (std::uint32_t k = rows.offsets[u]; k < rows.offsets[u + 1]; ++k) {
          const std::uint32_t v = rows.targets[k];
          const double product = rows.weights[k] * bu;
          if (s.hops[v] == UNSEEN) {
            s.hops[v] = level;
            s.best[v] = product;
            s.visited.push_back(v);
            s.next.push_back(v);
          } else if (s.hops[v] == level && product > s.best[v]) {
            s.best[v] = product;
          }
        }
        relaxed += rows.offsets[u + 1] - rows.offsets[u];
      };
      relax(forward);
      relax(reverse);
      if (governor != nullptr && relaxed >= EGO_WALK_POLL_INTERVAL) {
        relaxed = 0;
        if (!poll_governor(*governor)) {
          going = false;
          break;
        }
      }
    }
    std::swap(s.frontier, s.next);
  }
  if (sorted) std::sort(s.visited.begin(), s.visited.end());
  out.clear();
  out.reserve(s.visited.size());
  for (std::uint32_t v : s.visited) {
    out.push_back(ReachEntry{v, s.hops[v], s.best[v]});
    s.hops[v] = UNSEEN;
    s.best[v] = 0.0;
  }
  return going;
}

// Reach entries held at once (16 bytes each). The walks run in blocks that
// are folded into the node scores before the next block starts, so memory
// does not grow with sources times reach, which for a changed file of many
// small fragments around one large one is the square of its size.
// Fragments between two polls of the lexical bonus.
constexpr std::size_t EGO_BONUS_POLL_INTERVAL = 256;

constexpr std::size_t EGO_BLOCK_ENTRIES = std::size_t{1} << 22;

// A first test of membership in the changed identifiers, by one bit per
// cheap key of a word's length and three of its bytes: most words of a
// fragment are not changed ones, and a clear bit says so without hashing
// the word. A set bit sends the word on to the set itself.
class EgoWordSieve {
 public:
  explicit EgoWordSieve(const StringViewSet& words) : bits_(kBits / 64, 0) {
    for (std::string_view w : words) {
      const std::uint32_t k = key(w);
      bits_[k >> 6] |= std::uint64_t{1} << (k & 63);
    }
  }
  bool may_hold(std::string_view w) const noexcept {
    const std::uint32_t k = key(w);
    return ((bits_[k >> 6] >> (k & 63)) & 1) != 0;
  }

 private:
  static constexpr std::uint32_t kBits = 1u << 16;
  static std::uint32_t key(std::string_view w) noexcept {
    std::uint32_t h = static_cast<std::uint32_t>(w.size());
    if (!w.empty()) {
      h = h * 131 + static_cast<unsigned char>(w.front());
      h = h * 131 + static_cast<unsigned char>(w[w.size() / 2]);
      h = h * 131 + static_cast<unsigned char>(w.back());
    }
    return (h * 0x9E3779B1u) >> 16;
  }
  std::vector<std::uint64_t> bits_;
};

// The ego walk from every source and the lexical bonus. Each node receives
// one term per source that reaches it, added in source order, so neither the
// blocks nor the order within one walk change a score. When the governor
// stops the run, a source not yet walked adds only its own weight.
ScoreMap ego_scores_impl(const ProjectGraph& graph, const std::vector<Fragment>& fragments, const FragmentIdSet& seeds,
                         std::uint64_t depth, ResourceGovernor* governor) {
  ScoreMap scores;
  if (!graph.forward || !graph.reverse || graph.forward->node_count == 0) return scores;
  const auto& forward = *graph.forward;
  const auto& reverse = *graph.reverse;
  const EgoParams& params = ego_params();

  std::vector<std::pair<std::uint32_t, double>> sources;
  for (const auto& [id, w] : ego_seed_map(fragments, seeds)) {
    if (auto v = forward.node_of(id)) sources.emplace_back(*v, w);
  }
  std::sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // decay_power[h]: per_hop_decay multiplied in h times, as repeated products are.
  std::vector<double> decay_power{1.0};
  auto decay_at = [&](std::uint32_t hops) {
    while (decay_power.size() <= hops) decay_power.push_back(decay_power.back() * params.per_hop_decay);
    return decay_power[hops];
  };

  const std::size_t block =
      std::max<std::size_t>({std::size_t{1}, EGO_BLOCK_ENTRIES / forward.node_count,
                             static_cast<std::size_t>(tbb::this_task_arena::max_concurrency())});
  std::vector<double> node_scores(forward.node_count, 0.0);
  std::vector<std::uint8_t> reached_node(forward.node_count, 0);
  std::vector<std::vector<ReachEntry>> reached(std::min(block, sources.size()));
  std::vector<std::uint8_t> walked(reached.size(), 0);
  tbb::enumerable_thread_specific<WalkScratch> scratch;
  for (std::size_t first = 0; first < sources.size(); first += block) {
    const std::size_t count = std::min(block, sources.size() - first);
    std::fill(walked.begin(), walked.end(), 0);
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
        if (governor != nullptr && !poll_governor(*governor)) return;
        const auto& [node, weight] = sources[first + i];
        walked[i] = walk_into(scratch.local(), forward, reverse, depth, node, weight, false, governor, reached[i]);
      });
    });
    for (std::size_t i = 0; i < count; ++i) {
      if (!walked[i]) {
        // Not walked before the run stopped: the source keeps its own weight.
        const auto& [node, weight] = sources[first + i];
        node_scores[node] += weight;
        reached_node[node] = 1;
        continue;
      }
      for (const auto& e : reached[i]) {
        node_scores[e.node] += decay_at(e.hops) * e.weight;
        reached_node[e.node] = 1;
      }
    }
  }
  reached.clear();
  reached.shrink_to_fit();
  for (std::uint32_t v = 0; v < forward.node_count; ++v) {
    if (reached_node[v]) scores[(*forward.nodes)[v]] = node_scores[v];
  }

  // The lexical bonus is left out, or stops part-way, once the run must stop.
  auto stopped_now = [governor] { return governor != nullptr && !poll_governor(*governor); };
  // Which fragments are seeds is asked side by side; their words are then
  // gathered in fragment order.
  if (stopped_now()) return scores;
  std::vector<std::uint8_t> seeded(fragments.size(), 0);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, fragments.size(), EGO_BONUS_POLL_INTERVAL),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i)
                          seeded[i] = seeds.contains(fragments[i].id) ? 1 : 0;
                      });
  });
  if (stopped_now()) return scores;
  StringViewSet changed_identifiers;
  for (std::size_t i = 0; i < fragments.size(); ++i)
    if (seeded[i]) changed_identifiers.insert(fragments[i].identifiers.begin(), fragments[i].identifiers.end());
  if (changed_identifiers.empty()) return scores;
  const double cap = static_cast<double>(params.identifier_overlap_cap);
  const EgoWordSieve sieve(changed_identifiers);
  // The overlaps are counted side by side, then added in fragment order, so
  // every score receives its terms as a walk in order gives them. Once the
  // run must stop, the blocks not yet begun count nothing.
  std::vector<std::uint32_t> overlap(fragments.size(), 0);
  std::atomic<bool> stopped{false};
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, fragments.size(), EGO_BONUS_POLL_INTERVAL),
        [&](const tbb::blocked_range<std::size_t>& r) {
          if (stopped.load(std::memory_order_relaxed)) return;
          if (governor != nullptr && !poll_governor(*governor)) {
            stopped.store(true, std::memory_order_relaxed);
            return;
          }
          for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const Fragment& f = fragments[i];
            if (seeded[i] || !scores.contains(f.id)) continue;
            std::uint64_t n = 0;
            if (f.identifiers.size() <= changed_identifiers.size()) {
              for (std::string_view word : f.identifiers)
                n += sieve.may_hold(word) && changed_identifiers.contains(word) ? 1 : 0;
            } else {
              for (std::string_view word : changed_identifiers) n += f.identifiers.contains(word) ? 1 : 0;
            }
            overlap[i] = static_cast<std::uint32_t>(n);  // at most the smaller set's size
          }
        },
        tbb::simple_partitioner());
  });
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    if (overlap[i] == 0) continue;
    scores.find(fragments[i].id)->second +=
        params.identifier_overlap_epsilon *
        static_cast<double>(std::min<std::uint64_t>(overlap[i], params.identifier_overlap_cap)) / cap;
  }
  return scores;
}

ScoredRun graph_only(const std::vector<Fragment>& fragments, const FragmentIdSet& seeds, const std::string& root,
                     const GovernorHandle& governor) {
  RunGraph rg = build_run_graph(fragments, seeds, root, governor);
  ScoredRun run;
  run.graph = std::move(rg.graph);
  run.admission = std::move(rg.admission);
  run.graph_build_ms = rg.graph_build_ms;
  return run;
}

class EgoScorer final : public Scorer {
 public:
  explicit EgoScorer(std::uint64_t depth) : depth_(depth) {}
  ScoredRun score(const ScoringInputs& in) const override {
    // The walks and the bonus record nothing on the governor: left out,
    // they change nothing but the scores nobody reads.
    if (!in.scores_read) return graph_only(in.fragments, in.seeds, in.root, in.governor);
    return ego_score(depth_, in.fragments, in.seeds, in.root, in.governor);
  }

 private:
  std::uint64_t depth_;
};

}  // namespace

ScoreMap ego_graph_scores(const ProjectGraph& graph, const std::vector<Fragment>& fragments, const FragmentIdSet& seeds,
                          std::uint64_t graph_depth, ResourceGovernor* governor) {
  return ego_scores_impl(graph, fragments, seeds, graph_depth, governor);
}

std::vector<ReachEntry> ego_walk(const AdjacencyRows& forward, const AdjacencyRows& reverse, std::uint64_t depth,
                                 std::uint32_t source, double weight) {
  WalkScratch scratch;
  std::vector<ReachEntry> out;
  walk_into(scratch, forward, reverse, depth, source, weight, true, nullptr, out);
  return out;
}

ScoredRun ego_score(std::uint64_t graph_depth, const std::vector<Fragment>& fragments, const FragmentIdSet& seeds,
                    const std::string& root, const GovernorHandle& governor) {
  ScoredRun run = graph_only(fragments, seeds, root, governor);
  run.scores = ego_graph_scores(run.graph, fragments, seeds, graph_depth, governor.get());
  run.candidates = candidate_fragments(fragments, seeds, run.scores, run.graph);
  return run;
}

std::unique_ptr<Scorer> make_ego_scorer(const ScoringParams& params) {
  return std::make_unique<EgoScorer>(params.graph_depth);
}

}  // namespace vornask
