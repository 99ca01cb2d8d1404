// Graph analytics over a synthetic project graph of 100,000 fragments (5,000
// files in 250 directories) with about 1.2 million categorised edges: every
// analytics call and export must stay near-linear in nodes plus edges. One
// hub fragment carries 20,000 out-edges to catch per-row lookups that go
// quadratic on a node with a very large row.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "analytics/analytics.hpp"

namespace vornask {
namespace {

// Builds one large graph in memory and times the analytics calls and exporters against it.
// make_model fills the graph from a fixed random seed, model() keeps the single instance in a
// function-local static, and the benchmark functions read it without changing it. Each of them
// touches model() before its loop so that construction stays out of the measured time, and ends by
// attaching the raw graph's size through set_counters. The JSON and GraphML rows include the
// export of the view, so they read best beside the plain view row.
constexpr std::uint32_t NODES = 100000;
constexpr std::uint32_t OUT_DEGREE = 12;
constexpr std::uint32_t HUB_DEGREE = 20000;

GraphModel make_model(std::uint32_t nodes) {
  GraphModel g;
  g.root = "/repo";
  std::mt19937_64 rng(11);
  g.fragments.reserve(nodes);
  for (std::uint32_t i = 0; i < nodes; ++i) {
    ModelFragment f;
    f.path = "pkg" + std::to_string(i / 400) + "/file" + std::to_string(i / 20) + ".py";
    f.start = (i % 20) * 10 + 1;
    f.end = f.start + 9;
    if (i % 3 == 0) f.symbol = "sym_" + std::to_string(i);
    f.kind = "function";
    f.token_count = 60;
    g.fragments.push_back(f);
  }
  // Node ids are a copy of the fragments in the same order, so row n, fragment n and node id n all
  // mean the same node.
  g.node_ids = g.fragments;
  std::vector<std::vector<std::pair<std::uint32_t, double>>> rows(nodes);
  std::uniform_int_distribution<std::uint32_t> pick(0, nodes - 1);
  std::uniform_real_distribution<double> weight(0.01, 2.0);
  for (std::uint32_t n = 0; n < nodes; ++n) {
    const std::uint32_t degree = n == 0 ? HUB_DEGREE : OUT_DEGREE;
    for (std::uint32_t k = 0; k < degree; ++k) {
      // Half the edges stay near the source (same file or directory).
      std::uint32_t t = k % 2 == 0 ? std::min(nodes - 1, n + 1 + k) : pick(rng);
      // Self-edges are dropped. This matters at the end of the range, where the clamp above turns
      // the near targets of the last node into that node itself.
      if (t != n) rows[n].emplace_back(t, weight(rng));
    }
    // Pairs sort by target and then by weight, so unique keeps the lightest of several edges to
    // one target: (7, 0.3) and (7, 1.5) leave (7, 0.3). The hub row thus ends with at most 20,000
    // edges.
    std::sort(rows[n].begin(), rows[n].end());
    rows[n].erase(std::unique(rows[n].begin(), rows[n].end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  rows[n].end());
    // Rows are in the graph's row order, not target order.
    std::shuffle(rows[n].begin(), rows[n].end(), rng);
  }
  g.has_rows = true;
  // The offsets start with 0 and gain one entry per node, so row n occupies targets and weights
  // from offsets[n] up to but not including offsets[n + 1]; an empty row repeats the offset.
  g.offsets.push_back(0);
  for (std::uint32_t n = 0; n < nodes; ++n) {
    for (const auto& [t, w] : rows[n]) {
      g.targets.push_back(t);
      g.weights.push_back(w);
      g.edges.push_back({n, t, static_cast<std::uint8_t>((n + t) % kCategoryCount)});
    }
    g.offsets.push_back(static_cast<std::uint32_t>(g.targets.size()));
  }
  // Only the edge list is sorted. Targets and weights keep the shuffled row order, so position i
  // in edges and position i in targets need not name the same edge.
  std::sort(g.edges.begin(), g.edges.end(), [](const ModelEdge& a, const ModelEdge& b) {
    return std::pair{a.source, a.target} < std::pair{b.source, b.target};
  });
  g.node_count = nodes;
  g.edge_count = g.targets.size();
  g.finish();
  return g;
}

// Built once, before the first timed loop of each benchmark.
const GraphModel& model() {
  static const GraphModel g = make_model(NODES);
  return g;
}

void set_counters(benchmark::State& state) {
  state.counters["nodes"] = static_cast<double>(model().node_count);
  state.counters["edges"] = static_cast<double>(model().edge_count);
}

void BM_QuotientDirectory(benchmark::State& state) {
  (void)model();
  for (auto _ : state) {
    auto q = build_quotient(model(), QuotientLevel::Directory, utf8_root(model()), std::nullopt);
    benchmark::DoNotOptimize(q.edges.size());
  }
  set_counters(state);
}

void BM_QuotientFragment(benchmark::State& state) {
  (void)model();
  for (auto _ : state) {
    auto q = build_quotient(model(), QuotientLevel::Fragment, utf8_root(model()), std::nullopt);
    benchmark::DoNotOptimize(q.edges.size());
  }
  set_counters(state);
}

void BM_CouplingFile(benchmark::State& state) {
  (void)model();
  for (auto _ : state) benchmark::DoNotOptimize(coupling_metrics(model(), QuotientLevel::File, std::nullopt).size());
  set_counters(state);
}

void BM_Hotspots(benchmark::State& state) {
  (void)model();
  for (auto _ : state) benchmark::DoNotOptimize(hotspots(model(), 10, std::nullopt).size());
  set_counters(state);
}

void BM_MermaidFile(benchmark::State& state) {
  (void)model();
  // The quotient is built outside the loop, so this row times only the Mermaid rendering.
  auto q = build_quotient(model(), QuotientLevel::File, utf8_root(model()), std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(to_mermaid(q, 50).size());
  set_counters(state);
}

void BM_ViewFragment(benchmark::State& state) {
  (void)model();
  for (auto _ : state) benchmark::DoNotOptimize(export_graph_view(model(), QuotientLevel::Fragment).edges.size());
  set_counters(state);
}

void BM_JsonFragment(benchmark::State& state) {
  (void)model();
  for (auto _ : state) {
    benchmark::DoNotOptimize(graph_view_to_json(export_graph_view(model(), QuotientLevel::Fragment)).size());
  }
  set_counters(state);
}

void BM_GraphmlFragment(benchmark::State& state) {
  (void)model();
  for (auto _ : state) {
    benchmark::DoNotOptimize(write_graphml(export_graph_view(model(), QuotientLevel::Fragment)).size());
  }
  set_counters(state);
}

void BM_SummaryFragment(benchmark::State& state) {
  (void)model();
  for (auto _ : state) benchmark::DoNotOptimize(graph_summary(model(), 10, QuotientLevel::Fragment).edge_count);
  set_counters(state);
}

void BM_SummaryDirectory(benchmark::State& state) {
  (void)model();
  for (auto _ : state) benchmark::DoNotOptimize(graph_summary(model(), 10, QuotientLevel::Directory).edge_count);
  set_counters(state);
}

// Fixed iteration counts stop the library from repeating these slow calls until its minimum time
// is reached.
BENCHMARK(BM_QuotientDirectory)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_QuotientFragment)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CouplingFile)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Hotspots)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_MermaidFile)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ViewFragment)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_JsonFragment)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GraphmlFragment)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SummaryFragment)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SummaryDirectory)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace vornask

BENCHMARK_MAIN();
