// Scoring over a synthetic project graph of more than a million edges: graph
// construction, each mode's scoring, and PageRank cost per push at several
// graph sizes (it must stay linear in the pushes made).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "run/resource.hpp"
#include "rank/scorers/bm25.hpp"
#include "rank/scorers/ego.hpp"
#include "rank/scorers/pit.hpp"
#include "rank/scorers/ppr.hpp"
#include "rank/scorers/rrf.hpp"

namespace vornask {
namespace {

// The graph built from these is the one World holds; BM_PprPushCost and BM_EgoCallersOfOneHelper
// choose their own sizes.
constexpr std::uint32_t NODES = 100000;
constexpr std::uint32_t OUT_DEGREE = 12;  // 1.2 million edges
constexpr std::uint32_t SEEDS = 40;

// The parts belong together: the seeds are ids of entries in fragments, the hunks start inside
// seed fragments, and the weights are computed from the other three. Changing one alone leaves the
// rest stale.
struct Corpus {
  std::vector<Fragment> fragments;
  FragmentIdSet seeds;
  std::vector<ChangedHunk> hunks;
  SeedWeights weights;
};

// 20 fragments per file; content drawn from a Zipf-like vocabulary so bm25
// sees realistic document frequencies.
Corpus make_corpus(std::uint32_t nodes) {
  Corpus c;
  // A constant seed gives the same corpus on every run with the same standard library, so timings
  // can be compared between runs.
  std::mt19937_64 rng(7);
  std::vector<std::string> vocab;
  for (int i = 0; i < 6000; ++i) vocab.push_back("ident_" + std::to_string(i) + "_x");
  std::uniform_real_distribution<double> u(0.0, 1.0);
  c.fragments.reserve(nodes);
  for (std::uint32_t i = 0; i < nodes; ++i) {
    const std::string path = "/repo/pkg" + std::to_string(i / 2000) + "/file" + std::to_string(i / 20) + ".py";
    const std::uint32_t start = (i % 20) * 10 + 1;
    std::string content;
    for (int t = 0; t < 40; ++t) {
      // Cubing u pulls the draws towards low indexes: u = 0.5 gives 0.125 * 5999, so index 749,
      // which means that about half of all words come from the first 750 of 6000.
      auto k = static_cast<std::size_t>(std::pow(u(rng), 3.0) * static_cast<double>(vocab.size() - 1));
      content += vocab[k];
      content += t % 8 == 7 ? "\n" : " ";
    }
    Fragment f;
    f.id = fragment_id(path, start, start + 9);
    // The identifiers have to be collected before the next line moves content away.
    f.identifiers = collect_regex_matches(content, TOKEN_LENGTH_LIMITS.identifier_min_len);
    f.content = make_shared_str(std::move(content));
    f.token_count = 60;
    f.kind = FragmentKind::Function;
    c.fragments.push_back(std::move(f));
  }
  for (std::uint32_t s = 0; s < SEEDS; ++s) {
    // 2477 shares no factor with the node counts used here, so the 40 seeds are distinct even
    // where the stride wraps: with 2500 nodes, s = 1 gives 2477 and s = 2 gives 2454.
    const Fragment& f = c.fragments[(static_cast<std::size_t>(s) * 2477) % nodes];
    c.seeds.insert(f.id);
    // Both starts are two lines into the fragment and the lengths are 3 and 2, so the change stays
    // within the seed's ten lines and touches no neighbour.
    c.hunks.push_back(ChangedHunk{f.id.shared_path(), f.id.start_line() + 2, 3, f.id.start_line() + 2, 2});
  }
  c.weights = changed_line_weights(c.hunks, c.seeds, c.fragments, false);
  return c;
}

// Mostly local edges (same package) with some long-range ones.
BuiltEdges make_edges(const std::vector<Fragment>& fragments, std::uint32_t out_degree) {
  BuiltEdges b;
  auto [nodes, index] = edge_nodes(fragments);
  b.nodes = std::move(nodes);
  b.index = std::move(index);
  const auto n = static_cast<std::uint32_t>(b.nodes.size());
  std::mt19937_64 rng(11);
  // There must be at least one node: with n = 0 the unsigned n - 1 would wrap round to the largest
  // value.
  std::uniform_int_distribution<std::uint32_t> any(0, n - 1);
  std::uniform_int_distribution<std::uint32_t> near(1, 4000);
  std::uniform_real_distribution<double> w(0.05, 1.0);
  std::uniform_int_distribution<int> cat(0, 9);
  b.edges.reserve(static_cast<std::size_t>(n) * out_degree);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::uint32_t k = 0; k < out_degree; ++k) {
      // With 12 edges per node, the first ten go 1 to 4000 nodes ahead, wrapping at the end, and
      // the last two go anywhere. For n = 100000, s = 99000 and a step of 3000, t is 2000. An
      // out_degree below 2 would wrap the unsigned subtraction and make all the edges local.
      const std::uint32_t t = k < out_degree - 2 ? (s + near(rng)) % n : any(rng);
      // A self-edge is dropped, not drawn again, so the total can end below n * out_degree. With
      // 2500 nodes, a step of 2500 lands back on s.
      if (t == s) continue;
      // Braces evaluate from left to right, so the weight is drawn before the category and the
      // random sequence stays fixed. Repeated pairs of s and t are not filtered out.
      b.edges.push_back(WeightedEdge{w(rng), s, t, static_cast<EdgeCategory>(cat(rng)), false});
    }
  }
  return b;
}

// The graph is derived from the corpus fragments and the edges. The edges are kept beside it so
// that BM_GraphConstruction can build the graph again from the same input.
struct World {
  Corpus corpus;
  BuiltEdges edges;
  ProjectGraph graph;
  GovernorHandle governor = new_resource_governor(ResourceLimits{}, UNLIMITED);
  std::string root = "/repo";
};

// Built on the first call and then shared by the benchmarks, which fetch it before their timed
// loop so that the setup is not measured. They get a mutable reference but must leave it
// unchanged, as later benchmarks read the same object. It is never destroyed.
World& world() {
  static World* w = [] {
    auto* x = new World;
    x->corpus = make_corpus(NODES);
    x->edges = make_edges(x->corpus.fragments, OUT_DEGREE);
    x->graph = project_graph_from_edges(x->corpus.fragments, x->edges);
    return x;
  }();
  return *w;
}

ScoringInputs inputs(World& w) {
  return ScoringInputs{w.corpus.fragments, w.corpus.seeds, w.corpus.hunks, w.root, w.corpus.weights, w.governor};
}

void BM_GraphConstruction(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    // The edges are passed without a move, so they are still there for the next iteration. The
    // destruction of g at the end of the body is part of the measured time.
    ProjectGraph g = project_graph_from_edges(w.corpus.fragments, w.edges);
    benchmark::DoNotOptimize(g.edges.data());
  }
  state.counters["edges"] = static_cast<double>(w.graph.edge_count());
}

void BM_Ppr(benchmark::State& state) {
  World& w = world();
  const PprParams& p = ppr_params();
  std::uint64_t pushes = 0;
  for (auto _ : state) {
    PprGraphScores s = ppr_graph_scores(w.graph, PprSettings{p.alpha, p.epsilon, p.forward_blend}, inputs(w));
    auto cands = candidate_fragments(w.corpus.fragments, w.corpus.seeds, s.scores, w.graph);
    // Overwritten on each pass, so the counter shows the pushes of a single run, not a sum over
    // the iterations.
    pushes = s.forward_pushes + s.reverse_pushes;
    benchmark::DoNotOptimize(cands.data());
  }
  state.counters["edges"] = static_cast<double>(w.graph.edge_count());
  state.counters["pushes"] = static_cast<double>(pushes);
}

void BM_Ego(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    ScoreMap s = ego_graph_scores(w.graph, w.corpus.fragments, w.corpus.seeds, 2);
    auto cands = candidate_fragments(w.corpus.fragments, w.corpus.seeds, s, w.graph);
    benchmark::DoNotOptimize(cands.data());
    // The scores exist only inside the loop, so the counter is set here and the last pass decides
    // its value.
    state.counters["scored"] = static_cast<double>(s.size());
  }
}

void BM_Bm25(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    ScoredRun r = bm25_score(w.corpus.fragments, w.corpus.seeds);
    benchmark::DoNotOptimize(r.candidates.data());
    state.counters["scored"] = static_cast<double>(r.scores.size());
  }
}

// Runs both scorers and collects their candidates as id sets, the input that rrf_fuse and pit_fuse
// share. The ego scores have to come first, because candidate_fragments reads them.
FusionComponents components(World& w) {
  FusionComponents c;
  c.ego.scores = ego_graph_scores(w.graph, w.corpus.fragments, w.corpus.seeds, 2);
  c.ego.candidates = candidate_fragments(w.corpus.fragments, w.corpus.seeds, c.ego.scores, w.graph);
  c.ego.graph = w.graph;
  c.bm25 = bm25_score(w.corpus.fragments, w.corpus.seeds);
  for (const auto& f : c.ego.candidates) c.ego_candidates.insert(f.id);
  for (const auto& f : c.bm25.candidates) c.bm25_candidates.insert(f.id);
  return c;
}

void BM_Rrf(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    // The components are rebuilt in the timed loop because finish_fused_run consumes them. The
    // reported time therefore holds the work of BM_Ego and BM_Bm25 as well as the fusion, here and
    // in BM_Pit.
    FusionComponents c = components(w);
    ScoreMap fused = rrf_fuse(c, w.corpus.seeds, rrf_k());
    ScoredRun r = finish_fused_run(std::move(c), std::move(fused), w.corpus.fragments, w.corpus.seeds);
    benchmark::DoNotOptimize(r.candidates.data());
  }
}

void BM_Pit(benchmark::State& state) {
  World& w = world();
  const PitParams& p = pit_params();
  for (auto _ : state) {
    FusionComponents c = components(w);
    // The fusion has to read c before the next statement moves it into finish_fused_run.
    ScoreMap fused =
        pit_fuse(c, w.corpus.seeds, PitState{2, p.blend, p.agreement_bonus, p.agreement_top_k}, false, false);
    ScoredRun r = finish_fused_run(std::move(c), std::move(fused), w.corpus.fragments, w.corpus.seeds);
    benchmark::DoNotOptimize(r.candidates.data());
  }
}

// One PageRank run with epsilon 0 always spends its whole budget, so the
// time per push across sizes shows whether the cost is linear in pushes.
void BM_PprPushCost(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  // The library may call this function several times for one size while it settles the iteration
  // count; the cache keeps those calls from building the corpus again. References into a std::map
  // stay valid when other sizes are added.
  static std::map<std::uint32_t, std::pair<Corpus, ProjectGraph>> cache;
  auto it = cache.find(n);
  if (it == cache.end()) {
    Corpus c = make_corpus(n);
    // The graph is built while c still owns its fragments; only then are both moved into the
    // cache.
    ProjectGraph g = project_graph_from_edges(c.fragments, make_edges(c.fragments, OUT_DEGREE));
    it = cache.emplace(n, std::pair{std::move(c), std::move(g)}).first;
  }
  const auto& [corpus, graph] = it->second;
  std::uint64_t pushes = 0;
  for (auto _ : state) {
    PprResult r = personalized_pagerank(*graph.forward, corpus.seeds, &corpus.weights, 0.6, 0.0);
    pushes = r.pushes;
    benchmark::DoNotOptimize(r.scores.data());
  }
  state.counters["pushes"] = static_cast<double>(pushes);
  // The rate divides the total pushes by the elapsed seconds and the inversion turns that into
  // seconds per push: 1000 pushes over 50 iterations in 0.1 s give 2 microseconds. This relies on
  // the iterations all making the same number of pushes.
  state.counters["sec_per_push"] =
      benchmark::Counter(static_cast<double>(pushes) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same million-edge graph, smaller epsilons: more pushes, same cost each.
void BM_PprEpsilon(benchmark::State& state) {
  World& w = world();
  // The argument is a negative power of ten: the registered range 4 to 7 runs from 1e-4 down to
  // 1e-7.
  const double epsilon = std::pow(10.0, -static_cast<double>(state.range(0)));
  std::uint64_t pushes = 0;
  for (auto _ : state) {
    PprResult r = personalized_pagerank(*w.graph.forward, w.corpus.seeds, &w.corpus.weights, 0.6, epsilon);
    pushes = r.pushes;
    benchmark::DoNotOptimize(r.scores.data());
  }
  state.counters["pushes"] = static_cast<double>(pushes);
  state.counters["sec_per_push"] =
      benchmark::Counter(static_cast<double>(pushes) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A changed file of N small fragments that all call one helper elsewhere:
// every walk from a changed fragment reaches all N through the helper, so the
// walks reach N^2 entries in all; time grows with that, memory must not.
void BM_EgoCallersOfOneHelper(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  std::vector<Fragment> fragments;
  FragmentIdSet seeds;
  Fragment helper;
  helper.id = fragment_id("/repo/util.py", 1, 2);
  helper.content = make_shared_str("def helper(x):\n    return x\n");
  helper.token_count = 10;
  // The helper goes in first, at index 0, which is why the edge loop below starts at 1.
  fragments.push_back(helper);
  for (std::uint32_t i = 0; i < n; ++i) {
    Fragment f;
    f.id = fragment_id("/repo/big.py", 4 * i + 1, 4 * i + 2);
    f.content = make_shared_str("def f(x):\n    return helper(x)\n");
    f.token_count = 10;
    f.kind = FragmentKind::Function;
    seeds.insert(f.id);
    fragments.push_back(std::move(f));
  }
  BuiltEdges b;
  auto [nodes, index] = edge_nodes(fragments);
  b.nodes = std::move(nodes);
  b.index = std::move(index);
  // Node numbers are looked up by id, so nothing here depends on edge_nodes keeping the order of
  // the fragments.
  const std::uint32_t hub = b.index.at(helper.id);
  for (std::size_t i = 1; i < fragments.size(); ++i)
    b.edges.push_back(WeightedEdge{0.8, b.index.at(fragments[i].id), hub, EdgeCategory::Semantic, true});
  const ProjectGraph graph = project_graph_from_edges(fragments, std::move(b));
  for (auto _ : state) {
    ScoreMap s = ego_graph_scores(graph, fragments, seeds, 2);
    benchmark::DoNotOptimize(s.size());
  }
  // Calculated, not measured: n walks each reach the n callers and the helper, so n = 5000 gives
  // 25,005,000.
  state.counters["reach_entries"] = static_cast<double>(n) * static_cast<double>(n + 1);
}

BENCHMARK(BM_GraphConstruction)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ppr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ego)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bm25)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rrf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PprEpsilon)->DenseRange(4, 7)->Unit(benchmark::kMillisecond);
// Doubling n roughly quadruples the entries reached, from 25 million at 5000 to 400 million at
// 20000.
BENCHMARK(BM_EgoCallersOfOneHelper)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PprPushCost)->Arg(2500)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornask

BENCHMARK_MAIN();
