#include "edges/mod.hpp"

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "edges/builders.hpp"
#include "edges/semantic/javascript.hpp"
#include "edges/weights.hpp"
#include "base/regex.hpp"
#include "support/edge_fixtures.hpp"

namespace vornask {
namespace {

using testing::fid;
using testing::make_fragment;

using testing::EnvVar;

// --- post-processing --------------------------------------------------------------

struct Graph {
  std::vector<FragmentId> nodes;
  FragmentIdMap<std::uint32_t> index;
  explicit Graph(std::size_t n, std::size_t per_file = 1) {
    for (std::size_t i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%04zu.py", i / per_file);
      nodes.push_back(fid(name, static_cast<std::uint32_t>(i % per_file + 1), static_cast<std::uint32_t>(i % per_file + 1)));
    }
    for (std::size_t i = 0; i < n; ++i) index.emplace(nodes[i], static_cast<std::uint32_t>(i));
  }
  BuiltEdges finalize(std::vector<EntryEdges> entries, ResourceGovernor* g = nullptr) const {
    return finalize_edges(nodes, index, std::move(entries), g);
  }
};

const WeightedEdge* find_edge(const BuiltEdges& b, std::uint32_t s, std::uint32_t t) {
  for (const auto& e : b.edges)
    if (e.source == s && e.target == t) return &e;
  return nullptr;
}

TEST(PostProcess, HubThresholdIsTheNearestRank95thPercentile) {
  // In-degrees 1, 1, 1 and 5: T = 5, no hub.
  Graph g(10);
  EntryEdges doc{EdgeCategory::Document, 1.0, {}};
  for (std::uint32_t s : {5, 6, 7, 8, 9}) doc.edges.push_back({0.3, s, 0});
  doc.edges.push_back({0.3, 5, 1});
  doc.edges.push_back({0.3, 5, 2});
  doc.edges.push_back({0.3, 5, 3});
  BuiltEdges b = g.finalize({doc});
  EXPECT_EQ(find_edge(b, 9, 0)->weight, 0.3);

  // Twenty non-zero in-degrees: T is the second largest (1); the node with 20
  // incoming edges is a hub.
  Graph h(41);
  EntryEdges d2{EdgeCategory::Document, 1.0, {}}, st{EdgeCategory::Structural, 1.0, {}};
  for (std::uint32_t s = 1; s <= 20; ++s) (s == 20 ? st : d2).edges.push_back({0.3, s, 0});
  for (std::uint32_t t = 21; t < 40; ++t) d2.edges.push_back({0.3, 1, t});
  b = h.finalize({d2, st});
  EXPECT_EQ(find_edge(b, 3, 0)->weight, 0.3 / std::log(21.0));
  EXPECT_EQ(find_edge(b, 3, 0)->weight, 0.09853762162591531);
  EXPECT_EQ(find_edge(b, 20, 0)->weight, 0.3);  // structural into a hub keeps its weight
  EXPECT_EQ(find_edge(b, 1, 21)->weight, 0.3);
}

// The deadline coming before the merge, the weighting or the cap: the edges
// are dropped rather than left half finished, and the nodes stay. With one
// more poll allowed than the post-processing takes, every edge is there.
TEST(PostProcess, StopsAtThePassedDeadlineWithoutEdges) {
  Graph g(4);
  EntryEdges sem{EdgeCategory::Semantic, 1.0, {{0.6, 0, 1}, {0.6, 1, 2}, {0.4, 2, 3}}};
  const BuiltEdges whole = g.finalize({sem});
  ASSERT_EQ(whole.edges.size(), 3u);
  for (const char* polls : {"0", "1", "2", "3"}) {
    GovernorHandle governor;
    {
      EnvVar env("VORNASK_TEST_DEADLINE_AFTER_POLLS", polls);
      governor = new_resource_governor(ResourceLimits{}, UNLIMITED);
    }
    const BuiltEdges b = g.finalize({sem}, governor.get());
    const bool finished = std::string_view(polls) == "3";
    EXPECT_EQ(b.edges.size(), finished ? 3u : 0u) << polls;
    EXPECT_EQ(b.nodes, g.nodes) << polls;
    EXPECT_EQ(governor->has_reason(LimitReason::Deadline), !finished) << polls;
  }
}

TEST(PostProcess, SemanticFanOutDamping) {
  // Nodes 0-1 in file 0, 2-3 in file 1, 4-5 in file 2, 6-7 in file 3.
  Graph g(8, 2);
  EntryEdges sem{EdgeCategory::Semantic, 1.0, {{0.6, 0, 2}, {0.6, 0, 3}, {0.6, 0, 4}}};
  BuiltEdges b = g.finalize({sem});
  EXPECT_EQ(find_edge(b, 0, 2)->weight, 0.6);  // two files: not damped
  sem.edges.push_back({0.6, 0, 1});  // a third file, the source's own
  b = g.finalize({sem});
  EXPECT_EQ(find_edge(b, 0, 1)->weight, 0.6 / std::sqrt(3.0));
  EXPECT_EQ(find_edge(b, 0, 4)->weight, 0.6 / std::sqrt(3.0));

  // A pair first produced by a non-semantic builder does not count toward
  // fan-out, but a semantic-category pair is damped by it.
  EntryEdges first{EdgeCategory::Structural, 1.0, {{0.5, 0, 6}}};
  EntryEdges sem2{EdgeCategory::Semantic, 1.0, {{0.6, 0, 2}, {0.6, 0, 4}, {0.6, 0, 6}}};
  b = g.finalize({first, sem2});
  EXPECT_EQ(find_edge(b, 0, 2)->weight, 0.6);
  EXPECT_EQ(find_edge(b, 0, 6)->category, EdgeCategory::Structural);
  EXPECT_EQ(find_edge(b, 0, 6)->weight, 0.6);
}

TEST(PostProcess, PerNodeCapKeepsTheHeaviestWithTheTieRule) {
  EnvVar cap("VORNASK_MAX_EDGES_PER_NODE", nullptr);
  Graph g(200);
  EntryEdges e{EdgeCategory::Semantic, 1.0, {}};
  // Weights 1.0 down to 0.01 for targets 100..199, with the 64th and 65th equal.
  for (std::uint32_t i = 0; i < 100; ++i) e.edges.push_back({1.0 - 0.01 * i, 0, 199 - i});
  e.edges[64].weight = e.edges[63].weight;  // targets 136 (64th) and 135 (65th)
  // Fan-out would damp; keep all targets in one other file by using a non-semantic category.
  e.category = EdgeCategory::Config;
  BuiltEdges b = g.finalize({e});
  EXPECT_EQ(b.edges.size(), 64u);
  EXPECT_NE(find_edge(b, 0, 135), nullptr);  // the smaller target number stays
  EXPECT_EQ(find_edge(b, 0, 136), nullptr);
  EXPECT_EQ(b.statistics.edges_before_cap, 100u);
  EXPECT_EQ(b.statistics.edges_dropped_by_cap, 36u);
  EXPECT_EQ(b.statistics.nodes_capped, 1u);
  EXPECT_TRUE(b.statistics.capped_nodes.contains(g.nodes[0]));
  EXPECT_EQ(b.statistics.max_out_edges_per_node, 64u);
  // Sorted by source, weight descending, target ascending.
  for (std::size_t i = 1; i < b.edges.size(); ++i) EXPECT_GE(b.edges[i - 1].weight, b.edges[i].weight);
}

TEST(PostProcess, UnionOfTwoBuildersIsCappedAgain) {
  Graph g(200);
  EntryEdges a{EdgeCategory::Config, 1.0, {}}, c{EdgeCategory::Document, 1.0, {}};
  for (std::uint32_t i = 0; i < 64; ++i) {
    a.edges.push_back({0.5 + 0.001 * i, 0, 1 + i});
    c.edges.push_back({0.4 + 0.002 * i, 0, 100 + i});
  }
  BuiltEdges b = g.finalize({a, c});
  EXPECT_EQ(b.edges.size(), 64u);
  // The heaviest 64 of the union, not the first builder's 64.
  std::size_t from_c = 0;
  for (const auto& e : b.edges) from_c += e.target >= 100;
  EXPECT_EQ(from_c, 9u);
  EXPECT_EQ(b.edges.front().target, 64u);
}

// The cap keeps, of every builder's list and then of their union, each
// source's K heaviest out-edges with the smaller target winning a tie, and
// lists them by source, weight descending, target: checked against sorting
// each whole list, over many sources, duplicates across builders and ties.
TEST(PostProcess, CapSelectsWhatAFullSortKeeps) {
  EnvVar cap_var("VORNASK_MAX_EDGES_PER_NODE", "+8");
  constexpr std::uint32_t kNodes = 60;
  Graph g(kNodes);
  std::uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(seed >> 33);
  };
  // Structural edges are neither damped nor strong, so weights reach the
  // cap unchanged and the reference needs only the cap.
  std::vector<EntryEdges> entries;
  for (int k = 0; k < 3; ++k) {
    EntryEdges e{EdgeCategory::Structural, 1.0, {}};
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    for (int i = 0; i < 900; ++i) {
      // Sources 0-9 get many edges, the rest few; four weights make ties common.
      const std::uint32_t s = i % 3 == 0 ? next() % kNodes : next() % 10;
      const std::uint32_t t = next() % kNodes;
      if (s == t || !seen.insert({s, t}).second) continue;
      e.edges.push_back({0.1 * (1 + next() % 4), s, t});
    }
    entries.push_back(std::move(e));
  }
  auto heaviest_first = [](const WeightedEdge& a, const WeightedEdge& b) {
    if (a.source != b.source) return a.source < b.source;
    if (a.weight != b.weight) return a.weight > b.weight;
    return a.target < b.target;
  };
  auto capped = [&](std::vector<WeightedEdge> list) {
    std::sort(list.begin(), list.end(), heaviest_first);
    std::vector<WeightedEdge> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::size_t run = 0;
      while (run < out.size() && out[out.size() - 1 - run].source == list[i].source) ++run;
      if (run < 8) out.push_back(list[i]);
    }
    return out;
  };
  std::map<std::pair<std::uint32_t, std::uint32_t>, double> best;
  for (const EntryEdges& e : entries) {
    std::vector<WeightedEdge> list;
    for (const Edge& edge : e.edges)
      list.push_back({edge.weight, edge.source, edge.target, EdgeCategory::Structural, false});
    for (const WeightedEdge& w : capped(list)) {
      double& b = best[{w.source, w.target}];
      b = std::max(b, w.weight);
    }
  }
  std::vector<WeightedEdge> merged;
  for (const auto& [pair, w] : best) merged.push_back({w, pair.first, pair.second, EdgeCategory::Structural, false});
  const std::vector<WeightedEdge> want = capped(merged);

  BuiltEdges b = g.finalize(entries);
  EXPECT_EQ(std::vector<WeightedEdge>(b.edges.begin(), b.edges.end()), want);
  EXPECT_GT(b.statistics.nodes_capped, 5u);
}

TEST(PostProcess, MaxRuleStrongFlagAndEmissions) {
  Graph g(4);
  EntryEdges sem{EdgeCategory::Semantic, 1.0, {{0.4, 0, 1}, {0.3, 2, 3}, {0.31, 3, 2}}};
  EntryEdges doc{EdgeCategory::Document, 1.0, {{0.6, 0, 1}}};
  EntryEdges none{EdgeCategory::History, 1.0, {}};
  auto governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  BuiltEdges b = g.finalize({sem, doc, none}, governor.get());
  const WeightedEdge* e = find_edge(b, 0, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->weight, 0.6);
  EXPECT_TRUE(e->strong);
  EXPECT_EQ(e->category, EdgeCategory::Semantic);
  EXPECT_FALSE(find_edge(b, 2, 3)->strong);  // 0.3 is not above 0.3
  EXPECT_TRUE(find_edge(b, 3, 2)->strong);
  EXPECT_EQ(b.edges.size(), 3u);
  EXPECT_EQ(governor_counters(*governor).final_edges, 3u);
  std::vector<CategoryEmission> want = {{1, EdgeCategory::Document, 0},
                                        {0, EdgeCategory::History, 0},
                                        {3, EdgeCategory::Semantic, 3}};
  EXPECT_EQ(b.statistics.edge_emissions_by_category, want);
  EXPECT_EQ(b.statistics.edges_dropped_by_cap, 0u);
  EXPECT_TRUE(b.statistics.capped_nodes.empty());
}

TEST(PostProcess, CapFromTheEnvironment) {
  const std::pair<const char*, std::uint64_t> cases[] = {{"0", 64}, {"-5", 64}, {" 10", 64}, {"ten", 64}, {"+10", 10}};
  Graph g(30);
  EntryEdges e{EdgeCategory::Config, 1.0, {}};
  for (std::uint32_t t = 1; t < 30; ++t) e.edges.push_back({0.5, 0, t});
  for (auto [value, want] : cases) {
    EnvVar v("VORNASK_MAX_EDGES_PER_NODE", value);
    BuiltEdges b = g.finalize({e});
    EXPECT_EQ(b.statistics.max_out_edges_per_node, want) << value;
    EXPECT_EQ(b.edges.size(), std::min<std::uint64_t>(29, want)) << value;
  }
}

// --- range links -----------------------------------------------------------------

void expect_same_built(const BuiltEdges& got, const BuiltEdges& want, const std::string& label) {
  EXPECT_EQ(std::vector<WeightedEdge>(got.edges.begin(), got.edges.end()),
            std::vector<WeightedEdge>(want.edges.begin(), want.edges.end()))
      << label;
  const EdgeStatistics &a = got.statistics, &b = want.statistics;
  EXPECT_EQ(a.edge_emissions_by_category, b.edge_emissions_by_category) << label;
  EXPECT_EQ(a.capped_nodes, b.capped_nodes) << label;
  EXPECT_EQ(a.edges_before_cap, b.edges_before_cap) << label;
  EXPECT_EQ(a.edges_after_cap, b.edges_after_cap) << label;
  EXPECT_EQ(a.edges_dropped_by_cap, b.edges_dropped_by_cap) << label;
  EXPECT_EQ(a.nodes_capped, b.nodes_capped) << label;
}

// Range links reach the cap counted, not listed: the edges and every
// statistic are those of the same pairs listed one by one. Their pairs meet
// other entries' before and after theirs (hub-damped ones too), the entry's
// own pairs outweigh them or not, files link both ways and to files of
// several sizes, and the cap cuts many lists or none. An entry whose damping
// depends on the target, and links that are not ranges of disjoint nodes,
// go in listed.
TEST(PostProcess, RangeLinksFinalizeAsTheirPairsListed) {
  // Files of 1 to 5 nodes.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> files;
  std::vector<FragmentId> ids;
  for (std::uint32_t f = 0, at = 0; f < 14; ++f) {
    const std::uint32_t size = 1 + (f * 7) % 5;
    files.emplace_back(at, at + size);
    for (std::uint32_t k = 0; k < size; ++k) ids.push_back(fid("r" + std::to_string(100 + f) + ".ts", k + 1, k + 1));
    at += size;
  }
  const auto n = static_cast<std::uint32_t>(ids.size());
  FragmentIdMap<std::uint32_t> index;
  for (std::uint32_t i = 0; i < n; ++i) index.emplace(ids[i], i);
  struct Case {
    const char* cap;
    EdgeCategory ranged;
    bool overlapping;  // one link's range overlaps another's
  };
  const Case cases[] = {{"+3", EdgeCategory::Semantic, false},   {"+10", EdgeCategory::Semantic, false},
                        {nullptr, EdgeCategory::Semantic, false}, {"+4", EdgeCategory::Structural, false},
                        {"+4", EdgeCategory::Document, false},    {"+4", EdgeCategory::Semantic, true}};
  for (const Case& c : cases)
    for (std::uint64_t seed : {7u, 8u, 9u}) {
      const std::string label = std::string(c.cap ? c.cap : "default") + " " +
                                std::string(edge_category_name(c.ranged)) + (c.overlapping ? " overlapping" : "") +
                                " seed " + std::to_string(seed);
      EnvVar cap_var("VORNASK_MAX_EDGES_PER_NODE", c.cap);
      auto next = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(seed >> 33);
      };
      const double weights[] = {0.2, 0.275, 0.55, 0.7};
      auto random_pairs = [&](EdgeCategory category, int count) {
        EntryEdges e{category, 1.0, {}};
        std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
        for (int i = 0; i < count; ++i) {
          const std::uint32_t s = next() % n, t = next() % n;
          if (s != t && seen.insert({s, t}).second) e.edges.push_back({weights[next() % 4], s, t});
        }
        return e;
      };
      std::vector<EntryEdges> entries;
      entries.push_back(random_pairs(EdgeCategory::Config, 60));
      entries.push_back(random_pairs(c.ranged, 50));
      entries.push_back(random_pairs(EdgeCategory::Semantic, 60));
      entries.push_back(random_pairs(EdgeCategory::Document, 40));
      // Imports between files, forward and back; a hub file imported by most.
      for (int i = 0; i < 30; ++i) {
        const std::uint32_t p = next() % files.size(), q = i % 3 == 0 ? 4 : next() % files.size();
        if (p == q) continue;
        entries[1].range_links.push_back({files[p].first, files[p].second, files[q].first, files[q].second, 0.55});
        entries[1].range_links.push_back({files[q].first, files[q].second, files[p].first, files[p].second, 0.275});
      }
      if (c.overlapping) entries[1].range_links.push_back({files[2].first, files[3].second, files[5].first, files[5].second, 0.4});
      // The same pairs, listed.
      std::vector<EntryEdges> listed = entries;
      std::map<std::pair<std::uint32_t, std::uint32_t>, double> pairs;
      for (const Edge& e : listed[1].edges) pairs[{e.source, e.target}] = e.weight;
      for (const RangeLink& l : listed[1].range_links)
        for (std::uint32_t s = l.from_begin; s < l.from_end; ++s)
          for (std::uint32_t t = l.to_begin; t < l.to_end; ++t) {
            double& w = pairs[{s, t}];
            w = std::max(w, l.weight);
          }
      listed[1].range_links.clear();
      listed[1].edges.clear();
      for (const auto& [pair, w] : pairs) listed[1].edges.push_back({w, pair.first, pair.second});
      Graph g(0);
      g.nodes = ids;
      g.index = index;
      const BuiltEdges got = g.finalize(entries), want = g.finalize(listed);
      expect_same_built(got, want, label);
      EXPECT_GT(want.statistics.edges_before_cap, 200u) << label;
    }
}

// --- the driver ------------------------------------------------------------------

TEST(Driver, NoFragmentsNoEdges) {
  auto governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  BuiltEdges b = build_edges({}, "", false, governor);
  EXPECT_TRUE(b.nodes.empty());
  EXPECT_TRUE(b.edges.empty());
}

TEST(Driver, BuildsMergesAndTraces) {
  EnvVar off("VORNASK_DISABLE_BUILDERS", nullptr);
  EnvVar trace("VORNASK_TRACE_BUILDERS", "");
  std::vector<Fragment> fs = {make_fragment("src/a.py", 1, 100, "class Alpha:\n  def beta(self): pass\n"),
                              make_fragment("src/a.py", 10, 20, "def beta(self): pass\n"),
                              make_fragment("src/b.py", 1, 5, "x = 1\n"),
                              make_fragment("src/b.py", 1, 5, "x = 1\n")};  // a duplicate id shares its node
  auto governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  ::testing::internal::CaptureStderr();
  BuiltEdges b = build_edges(fs, "", false, governor);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(b.nodes.size(), 3u);
  EXPECT_EQ(b.index.at(fid("src/b.py", 1, 5)), 2u);
  ASSERT_NE(find_edge(b, 1, 0), nullptr);
  EXPECT_EQ(find_edge(b, 1, 0)->weight, 0.5);
  EXPECT_EQ(find_edge(b, 1, 0)->category, EdgeCategory::Structural);
  Regex line(
      R"(^builder (semantic|structural|config|document|similarity|history)/[a-z0-9_]+\[\d+\]: \d+\.\ds, \d+ edges$)");
  std::size_t lines = 0;
  std::set<std::string> seen;
  std::size_t pos = 0;
  while (pos < err.size()) {
    std::size_t nl = err.find('\n', pos);
    std::string l = err.substr(pos, nl - pos);
    EXPECT_TRUE(line.is_match(l)) << l;
    seen.insert(l.substr(0, l.find(':')));
    ++lines;
    pos = nl + 1;
  }
  // One line per builder of the run, labelled with its group, its name and its position.
  std::set<std::string> want;
  auto entries = run_builder_entries(false);
  for (std::size_t i = 0; i < entries.size(); ++i)
    want.insert("builder " + std::string(entries[i].group) + "/" + std::string(entries[i].builder->name()) + "[" +
                std::to_string(i) + "]");
  EXPECT_EQ(lines, entries.size());
  EXPECT_EQ(seen, want);
}

TEST(Driver, CancelledRunContributesNothing) {
  CancelToken token;
  GovernorHandle governor;
  {
    CancelTokenScope scope(token.flag());
    governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  }
  token.cancel();
  std::vector<Fragment> fs = {make_fragment("a.py", 1, 10), make_fragment("a.py", 2, 3), make_fragment("b.py", 1, 2)};
  BuiltEdges b = build_edges(fs, "", false, governor);
  EXPECT_TRUE(b.edges.empty());
  EXPECT_EQ(b.nodes.size(), 3u);
  EXPECT_EQ(governor->reasons(), (std::vector<LimitReason>{LimitReason::Cancelled}));
}

TEST(Driver, EdgeContributionLimitKeepsTheCrossingBuilder) {
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_edge_contributions = 10;
  auto governor = new_resource_governor(limits, UNLIMITED);
  std::vector<Fragment> fs;
  for (int i = 0; i < 10; ++i) fs.push_back(make_fragment("d/f" + std::to_string(i) + ".py", 1, 2));
  BuiltEdges b = build_edges(fs, "", false, governor);
  EXPECT_TRUE(governor->has_reason(LimitReason::EdgeContributionLimit));
  EXPECT_FALSE(governor->stopped());
  EXPECT_FALSE(b.edges.empty());  // the sibling edges that crossed the limit stand
}

// Two builders that link a chain of fragments, one forwards and one
// backwards, polling after each pair. The first waits until the second has
// finished (or a second has passed, where they cannot overlap), so the
// second is the first to pass the limit whenever they run side by side.
class ChainLinks final : public EdgeBuilder {
 public:
  ChainLinks(bool forwards, std::atomic<bool>& second_done) : forwards_(forwards), second_done_(second_done) {}
  EdgeMap build(std::span<const Fragment> fragments, std::string_view) const override {
    if (forwards_) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!second_done_.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EdgeMap edges(fragments);
    EdgeChargeCheckpoint checkpoint(1);
    for (std::size_t i = 0; i + 1 < fragments.size(); ++i) {
      if (!checkpoint.go_on(i, edges)) break;
      const Fragment& a = fragments[forwards_ ? i : i + 1];
      const Fragment& b = fragments[forwards_ ? i + 1 : i];
      edges.offer(a, b, 0.5);
    }
    if (!forwards_) second_done_.store(true);
    return edges;
  }
  const BuilderRow& row() const override {
    static const BuilderRow row{"structural", "chain", EdgeCategory::Structural, false, {}, nullptr};
    return row;
  }

 private:
  bool forwards_;
  std::atomic<bool>& second_done_;
};

TEST(Driver, TheContributionLimitAdmitsBuildersInTheirOrderOnAnySchedule) {
  std::vector<Fragment> fs;
  for (std::uint32_t i = 0; i < 40; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "chain%02u.py", i);
    fs.push_back(make_fragment(name, 1, 2));
  }
  struct Case {
    std::uint64_t limit;
    bool backwards_admitted;
    bool limited;
  };
  // Far below what one builder makes, at what both make together and above it.
  for (const Case& c : {Case{10, false, true}, Case{78, true, false}, Case{77, true, true}}) {
    for (int threads : {1, 8}) {
      ResourceLimits limits = ResourceLimits::unlimited();
      limits.max_edge_contributions = c.limit;
      auto governor = new_resource_governor(limits, UNLIMITED);
      std::atomic<bool> second_done{false};
      std::vector<BuilderEntry> builders;
      builders.push_back({std::make_unique<ChainLinks>(true, second_done), "structural"});
      builders.push_back({std::make_unique<ChainLinks>(false, second_done), "structural"});
      BuiltEdges b;
      tbb::task_arena arena(threads);
      arena.execute([&] { b = build_edges_with(std::move(builders), fs, "", governor); });
      std::size_t forwards = 0, backwards = 0;
      for (const WeightedEdge& e : b.edges) (b.nodes[e.source].path() < b.nodes[e.target].path() ? forwards : backwards) += 1;
      SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(threads) + " threads");
      // The first builder stands whole up to where it passed the limit on its own.
      EXPECT_EQ(forwards, std::min<std::size_t>(39, c.limit + 1));
      EXPECT_EQ(backwards, c.backwards_admitted ? 39u : 0u);
      EXPECT_EQ(governor->has_reason(LimitReason::EdgeContributionLimit), c.limited);
      EXPECT_EQ(governor->edge_contributions(), forwards + backwards);
    }
  }
}

TEST(Driver, ALargeMapReachesTheNodesItsFragmentsAre) {
  // Enough pairs that the driver converts them on the pool; the fragments
  // come in the reverse of node order, with a repeated id, so a pair that
  // kept its fragment numbers, or took another's node, shows in its weight.
  class Dense final : public EdgeBuilder {
   public:
    EdgeMap build(std::span<const Fragment> fragments, std::string_view) const override {
      EdgeMap edges(fragments);
      for (std::size_t i = 0; i < fragments.size(); ++i)
        for (std::size_t j = 0; j < fragments.size(); ++j)
          if (fragments[i].id != fragments[j].id) edges.offer(fragments[i], fragments[j], weight(fragments[i].id, fragments[j].id));
      return edges;
    }
    const BuilderRow& row() const override {
      static const BuilderRow row{"structural", "dense", EdgeCategory::Structural, false, {}, nullptr};
      return row;
    }
    static double weight(const FragmentId& s, const FragmentId& t) {
      return 1.0 / static_cast<double>(s.start_line() * 1000 + t.start_line());
    }
  };
  std::vector<Fragment> fs;
  for (std::uint32_t i = 300; i >= 1; --i) fs.push_back(make_fragment("dense.py", i, i));
  fs.push_back(make_fragment("dense.py", 7, 7));
  std::vector<BuilderEntry> builders;
  builders.push_back({std::make_unique<Dense>(), "structural"});
  auto governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  BuiltEdges b = build_edges_with(std::move(builders), fs, "", governor);
  ASSERT_EQ(b.nodes.size(), 300u);
  EXPECT_EQ(b.statistics.edges_before_cap, 300u * 299u);
  ASSERT_FALSE(b.edges.empty());
  for (const WeightedEdge& e : b.edges) {
    ASSERT_NE(e.source, e.target);
    ASSERT_EQ(e.weight, Dense::weight(b.nodes[e.source], b.nodes[e.target]));
  }
}

TEST(Driver, AFailingBuilderFailsTheRun) {
  // A misspelt kind is the fault this guards against: the weight table throws
  // and the run must fail instead of losing the builder's edges in silence.
  class Misspelt final : public EdgeBuilder {
   public:
    EdgeMap build(std::span<const Fragment>, std::string_view) const override {
      EdgeMap edges;
      edges.offer(fid("a.py", 2, 3), fid("a.py", 1, 10), edge_kind_weights("containmnet").forward);
      return edges;
    }
    const BuilderRow& row() const override {
      static const BuilderRow row{"semantic", "misspelt", EdgeCategory::Semantic, false, {}, nullptr};
      return row;
    }
  };
  std::vector<BuilderEntry> builders;
  builders.push_back({std::make_unique<Misspelt>(), "semantic"});
  builders.push_back({std::make_unique<ContainmentEdgeBuilder>(), "structural"});
  std::vector<Fragment> fs = {make_fragment("a.py", 1, 10), make_fragment("a.py", 2, 3)};
  auto governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  try {
    build_edges_with(std::move(builders), fs, "", governor);
    ADD_FAILURE() << "the builder's fault was swallowed";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "no entry found for key");
  }
  // The worker's governor scope was left on the way out.
  EXPECT_EQ(current_governor(), nullptr);
  EXPECT_TRUE(governor->reasons().empty());
}

// The JavaScript builder's pairs, every one listed in its map.
class ListedJavaScript final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override {
    return JavaScriptEdgeBuilder().build(fragments, root);
  }
  const BuilderRow& row() const override { return JavaScriptEdgeBuilder().row(); }
};

// Whole-file import links give the graph their pairs listed would: beside
// every other builder of a run, with files importing a shared one and each
// other, and a cap that cuts.
TEST(Driver, FileLinksGiveTheGraphOfTheirPairsListed) {
  EnvVar cap("VORNASK_MAX_EDGES_PER_NODE", "+6");
  std::vector<Fragment> fs;
  for (int f = 0; f < 12; ++f) {
    const std::string path = "src/m" + std::to_string(f) + ".ts";
    std::string imports = "import { Shape } from './types'\n";
    if (f > 0) imports += "import { g } from './m" + std::to_string(f - 1) + "'\n";
    fs.push_back(make_fragment(path, 1, 3, imports));
    for (int k = 0; k < 1 + f % 4; ++k)
      fs.push_back(make_fragment(path, 4 + 4 * k, 6 + 4 * k,
                                 "export function f" + std::to_string(f) + "_" + std::to_string(k) +
                                     "() { helper(); let s: Shape }\n"));
  }
  for (std::uint32_t k = 0; k < 5; ++k)
    fs.push_back(make_fragment("src/types.ts", 1 + 3 * k, 2 + 3 * k, "export interface Shape {}\nexport function helper() {}\n"));
  fs.push_back(make_fragment("src/notes.md", 1, 2, "see m1.ts and types.ts\n", FragmentKind::Chunk));
  ASSERT_FALSE(JavaScriptEdgeBuilder().build_pairs(fs, "").linked.empty());
  auto run = [&](bool listed) {
    std::vector<BuilderEntry> builders = run_builder_entries(false);
    for (BuilderEntry& b : builders)
      if (listed && b.builder->name() == "javascript") b.builder = std::make_unique<ListedJavaScript>();
    auto governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
    BuiltEdges built = build_edges_with(std::move(builders), fs, "", governor);
    return std::pair{std::move(built), governor_counters(*governor).edge_contributions};
  };
  const auto [got, got_charged] = run(false);
  const auto [want, want_charged] = run(true);
  expect_same_built(got, want, "file links");
  EXPECT_EQ(got_charged, want_charged);
  EXPECT_GT(want.statistics.nodes_capped, 0u);
}

// --- fallback rule ---------------------------------------------------------------

TEST(Fallback, KeepsOnlyEdgesTouchingUncoveredFiles) {
  std::vector<Fragment> fs = {make_fragment("a.py", 1, 5, "", FragmentKind::Function),
                              make_fragment("b.py", 1, 5, "", FragmentKind::Function),
                              make_fragment("c.py", 1, 5, "", FragmentKind::Function),
                              make_fragment("d.py", 1, 5, "", FragmentKind::Function),
                              make_fragment("conf.yaml", 1, 5, "", FragmentKind::Chunk),
                              make_fragment("run", 1, 5, "#!/bin/sh\necho hi\n", FragmentKind::Chunk),
                              make_fragment("tool", 1, 5, "#!/bin/sh\necho hi\n", FragmentKind::Chunk),
                              make_fragment("e.py", 1, 5, "x = 1", FragmentKind::Variable)};
  auto [nodes, index] = edge_nodes(fs);
  auto n = [&](const char* p) { return index.at(fid(p, 1, 5)); };
  // The dedicated builder's pair listed, or linked as two ranges.
  for (bool ranged : {false, true}) {
    std::vector<EntryEdges> entries(2);
    entries[0].category = EdgeCategory::Semantic;
    if (ranged)
      entries[0].range_links = {{n("c.py"), n("c.py") + 1, n("d.py"), n("d.py") + 1, 0.6}};
    else
      entries[0].edges = {{0.6, n("c.py"), n("d.py")}};
    entries[1].category = EdgeCategory::Semantic;
    entries[1].edges = {{0.3, n("c.py"), n("conf.yaml")},  // kept: the yaml side needs fallback edges
                        {0.3, n("a.py"), n("b.py")},       // removed: .py is covered and both define something
                        {0.3, n("run"), n("tool")},        // kept: no dedicated builder linked scripts
                        {0.3, n("a.py"), n("e.py")}};      // kept: e.py holds no definition
    apply_fallback_rule(fs, nodes, entries, {false, true});
    ASSERT_EQ(entries[1].edges.size(), 3u) << ranged;
    EXPECT_EQ(entries[1].edges[0].target, n("conf.yaml"));
    EXPECT_EQ(entries[1].edges[1].source, n("run"));
    EXPECT_EQ(entries[1].edges[2].target, n("e.py"));
    EXPECT_EQ(entries[0].edges.size() + entries[0].range_links.size(), 1u);
  }
}

// --- file admission --------------------------------------------------------------

TEST(Admission, TwoUndirectedStepsOverQualifyingEdges) {
  Graph g(6);
  BuiltEdges b;
  b.nodes = g.nodes;
  b.index = g.index;
  // 1 -> 0 strong (incoming to the seed), 1 -> 2 strong, 2 -> 3 strong (three steps away).
  b.edges = {{0.6, 1, 0, EdgeCategory::Semantic, true},
             {0.6, 1, 2, EdgeCategory::Semantic, true},
             {0.6, 2, 3, EdgeCategory::Semantic, true},
             {0.05, 0, 4, EdgeCategory::Document, false},
             {0.9, 0, 5, EdgeCategory::Similarity, false}};
  FragmentIdSet seeds = {g.nodes[0], fid("not-a-node", 1, 1)};
  EnvVar on("VORNASK_FILE_ADMISSION", nullptr);
  AdmissionReport r = file_admission_for(b, seeds);
  ASSERT_TRUE(r.strong_admitted && r.weighted_admitted);
  EXPECT_EQ(*r.strong_admitted, (FragmentIdSet{g.nodes[0], g.nodes[1], g.nodes[2]}));
  EXPECT_EQ(*r.weighted_admitted, (FragmentIdSet{g.nodes[0], g.nodes[1], g.nodes[2]}));
  b.edges[3].weight = 0.0500001;
  EXPECT_TRUE(file_admission_for(b, seeds).weighted_admitted->contains(g.nodes[4]));
  for (const char* v : {"00", "false", " ", ""}) {
    EnvVar x("VORNASK_FILE_ADMISSION", v);
    EXPECT_TRUE(file_admission_for(b, seeds).strong_admitted.has_value()) << v;
  }
  EnvVar off("VORNASK_FILE_ADMISSION", "0");
  r = file_admission_for(b, seeds);
  EXPECT_FALSE(r.strong_admitted || r.weighted_admitted);
  FragmentIdMap<double> seed_map = {{g.nodes[0], 1.0}};
  EXPECT_FALSE(file_admission(b, seed_map).strong_admitted);
}

// Many edges, so the steps run in blocks on the pool: the sets are those a
// walk of two undirected steps finds, however the edges are listed. A long
// chain is listed from its far end, where a step that went on from the nodes
// it had just reached would run down all of it.
TEST(Admission, LargeGraphMatchesAWalkOfTwoSteps) {
  constexpr std::uint32_t kNodes = 3000;
  Graph g(kNodes);
  BuiltEdges b;
  b.nodes = g.nodes;
  b.index = g.index;
  for (std::uint32_t k = 60; k-- > 0;) b.edges.push_back({0.6, k + 1, k, EdgeCategory::Semantic, true});
  std::uint64_t state = 12345;
  auto next = [&state](std::uint32_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>((state >> 33) % bound);
  };
  constexpr EdgeCategory kinds[] = {EdgeCategory::Semantic, EdgeCategory::Document, EdgeCategory::Similarity,
                                    EdgeCategory::Config};
  for (int i = 0; i < 60000; ++i) {
    // Sparse at the strong edges, so a second step still leaves most nodes out.
    const std::uint32_t s = 100 + next(kNodes - 100), t = 100 + next(kNodes - 100);
    const bool strong = next(10) == 0;
    b.edges.push_back({next(100) / 1000.0, s, t, kinds[next(4)], strong});
  }
  for (std::uint32_t k = 0; k < 30; ++k) b.edges.push_back({0.2, 200 + k, 61 + k, EdgeCategory::Semantic, true});
  FragmentIdSet seeds = {g.nodes[0], g.nodes[150], g.nodes[2999]};
  auto walk = [&](auto qualifies) {
    std::vector<std::vector<std::uint32_t>> adj(kNodes);
    for (const WeightedEdge& e : b.edges)
      if (qualifies(e)) {
        adj[e.source].push_back(e.target);
        adj[e.target].push_back(e.source);
      }
    std::vector<int> hops(kNodes, -1);
    std::vector<std::uint32_t> frontier;
    for (std::uint32_t v = 0; v < kNodes; ++v)
      if (seeds.contains(g.nodes[v])) {
        hops[v] = 0;
        frontier.push_back(v);
      }
    for (int step = 1; step <= 2; ++step) {
      std::vector<std::uint32_t> reached;
      for (std::uint32_t u : frontier)
        for (std::uint32_t v : adj[u])
          if (hops[v] < 0) {
            hops[v] = step;
            reached.push_back(v);
          }
      frontier = reached;
    }
    FragmentIdSet out;
    for (std::uint32_t v = 0; v < kNodes; ++v)
      if (hops[v] >= 0) out.insert(g.nodes[v]);
    return out;
  };
  const FragmentIdSet strong = walk([](const WeightedEdge& e) { return e.strong; });
  const FragmentIdSet weighted = walk([](const WeightedEdge& e) {
    return e.category != EdgeCategory::Similarity && e.weight > 0.05;
  });
  // The walks reach some nodes and miss most, and the chain stops at its second link.
  ASSERT_GT(strong.size(), 10u);
  ASSERT_LT(strong.size(), kNodes / 2);
  EXPECT_TRUE(strong.contains(g.nodes[2]));
  EXPECT_FALSE(strong.contains(g.nodes[3]));
  EnvVar on("VORNASK_FILE_ADMISSION", nullptr);
  for (int threads : {1, 8}) {
    tbb::task_arena arena(threads);
    AdmissionReport r = arena.execute([&] { return file_admission_for(b, seeds); });
    ASSERT_TRUE(r.strong_admitted && r.weighted_admitted);
    EXPECT_EQ(*r.strong_admitted, strong) << threads;
    EXPECT_EQ(*r.weighted_admitted, weighted) << threads;
  }
}

}  // namespace
}  // namespace vornask
