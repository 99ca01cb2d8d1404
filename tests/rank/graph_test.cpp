/*
 * Builds small project graphs from hand-written edges and checks their rows, lookups and the walks
 * over them. Fragments fix the node numbers by their position, edges name those numbers, and
 * built_over passes both through the test driver before project_graph_from_edges turns them into
 * forward rows, reverse rows and a typed edge list. Queries then go by fragment id or by node
 * number. Because the three structures describe the same edges, the tests compare them with each
 * other as well as with worked values. Two tests need no graph: they cover quotient records and
 * path text.
 */
#include "rank/graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "support/driver_edges.hpp"

namespace vornask {
namespace {

// Path and line range make up the id, so two calls with the same arguments give the same id. The
// content is a placeholder.
Fragment graph_frag(std::string_view path, std::uint32_t start, std::uint32_t end) {
  Fragment f;
  f.id = fragment_id(path, start, end);
  f.content = make_shared_str("x");
  return f;
}

BuiltEdges built_over(const std::vector<Fragment>& f, std::vector<WeightedEdge> e) {
  return testing::driver_edges(f, std::move(e));
}
using testing::weighted;

class GraphTest : public ::testing::Test {
 protected:
  // a.py:1-5, a.py:6-9, b.py:1-3, c.py:1-3 -> nodes 0..3
  std::vector<Fragment> fragments{graph_frag("a.py", 1, 5), graph_frag("a.py", 6, 9), graph_frag("b.py", 1, 3),
                                  graph_frag("c.py", 1, 3)};
  // Turns a node number, as used in the edge lists, into the fragment id that the lookups take.
  // The index must be below 4.
  FragmentId id(std::size_t i) const { return fragments[i].id; }
};

TEST_F(GraphTest, EmptyEdgeListGivesZeroRowsAndNoLookups) {
  ProjectGraph g = project_graph_from_edges(fragments, built_over(fragments, {}));
  ASSERT_TRUE(g.forward && g.reverse);
  // Row v spans offsets[v] to offsets[v + 1], so four nodes need five offsets even when no row has
  // an entry.
  EXPECT_EQ(g.forward->offsets, (std::vector<std::uint32_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(g.reverse->offsets, (std::vector<std::uint32_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(g.forward->out_weight, (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(edge_category_between(g, id(0), id(1)), NO_EDGE_CATEGORY);
  EXPECT_FALSE(edge_weight_between(g, id(0), id(1)));
  EXPECT_EQ(g.fragment_count, 4u);
  EXPECT_EQ(g.edge_count(), 0u);
}

TEST_F(GraphTest, DropsSelfLoopsAndWeightsThatAreNotFinitePositive) {
  // The smallest positive double is the boundary case: it must survive the filter, while both
  // zeros, negatives, NaN and the infinities are dropped.
  const double sub = std::numeric_limits<double>::denorm_min();
  std::vector<WeightedEdge> edges = {
      weighted(0, 0, 1.0),
      weighted(0, 1, 0.0),
      weighted(0, 2, -0.0),
      weighted(0, 3, -1.0),
      weighted(1, 0, std::numeric_limits<double>::quiet_NaN()),
      weighted(1, 2, std::numeric_limits<double>::infinity()),
      weighted(1, 3, -std::numeric_limits<double>::infinity()),
      weighted(2, 3, sub),
  };
  ProjectGraph g = project_graph_from_edges(fragments, built_over(fragments, edges));
  ASSERT_EQ(g.edges.size(), 1u);
  EXPECT_EQ(g.edges[0].source, 2u);
  EXPECT_EQ(g.edges[0].target, 3u);
  EXPECT_EQ(g.forward->targets.size(), 1u);
  EXPECT_EQ(g.reverse->targets.size(), 1u);
  EXPECT_EQ(edge_weight_between(g, id(2), id(3)), sub);
  EXPECT_FALSE(edge_weight_between(g, id(0), id(0)));
}

TEST_F(GraphTest, OffsetsRowsAndReverseRowsAreOrderedByNeighbour) {
  // Delivered out of order on purpose.
  std::vector<WeightedEdge> edges = {
      weighted(2, 3, 0.5),
      weighted(0, 3, 0.25),
      weighted(0, 1, 1.0),
      weighted(0, 2, 2.0),
      weighted(3, 0, 4.0, EdgeCategory::Config),
  };
  ProjectGraph g = project_graph_from_edges(fragments, built_over(fragments, edges));
  const auto& f = *g.forward;
  // Node 0 has three edges, node 1 none, and nodes 2 and 3 one each, so the running sums are 0, 3,
  // 3, 4, 5. The first row's weights add up to 1.0 + 2.0 + 0.25 = 3.25.
  EXPECT_EQ(f.offsets, (std::vector<std::uint32_t>{0, 3, 3, 4, 5}));
  EXPECT_EQ(f.targets, (BigVector<std::uint32_t>{1, 2, 3, 3, 0}));
  EXPECT_EQ(f.weights, (BigVector<double>{1.0, 2.0, 0.25, 0.5, 4.0}));
  EXPECT_EQ(f.out_weight, (std::vector<double>{3.25, 0.0, 0.5, 4.0}));
  const auto& r = *g.reverse;
  EXPECT_EQ(r.offsets, (std::vector<std::uint32_t>{0, 1, 2, 3, 5}));
  // Read by target: node 0 is reached from 3, nodes 1 and 2 from 0, and node 3 from 0 and 2, which
  // gives the last row two entries.
  EXPECT_EQ(r.targets, (BigVector<std::uint32_t>{3, 0, 0, 0, 2}));
  // The typed list is sorted by (source, target).
  for (std::size_t i = 1; i < g.edges.size(); ++i) {
    EXPECT_LT(std::pair(g.edges[i - 1].source, g.edges[i - 1].target), std::pair(g.edges[i].source, g.edges[i].target));
  }
  auto outs = out_edges(g, id(0));
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(outs[0], std::pair(id(1), 1.0));
  EXPECT_EQ(outs[2], std::pair(id(3), 0.25));
  auto ins = in_edges(g, id(3));
  ASSERT_EQ(ins.size(), 2u);
  EXPECT_EQ(ins[0], std::pair(id(0), 0.25));
  EXPECT_EQ(ins[1], std::pair(id(2), 0.5));
}

TEST(GraphRows, GroupedBySourceOrNotGiveTheSameGraph) {
  // Enough edges that the reverse rows are dealt out in several blocks, some
  // dropped (self-loops, weights that are not positive), hubs among the
  // targets: the list as the driver hands it over, grouped by source, and
  // the same list shuffled build the graph along different paths.
  std::vector<Fragment> fragments;
  for (std::uint32_t i = 0; i < 800; ++i) fragments.push_back(graph_frag("f" + std::to_string(i / 7) + ".py", i + 1, i + 1));
  std::vector<WeightedEdge> edges;
  std::uint64_t state = 12345;
  // The comma advances the state and then returns its upper 31 bits, since the low bits of such a
  // generator repeat quickly. The fixed starting state makes each run build the same edges.
  auto next = [&] { return state = state * 6364136223846793005ull + 1442695040888963407ull, state >> 33; };
  for (std::uint32_t s = 0; s < 800; ++s)
    for (std::uint32_t k = 0; k < 320; ++k) {
      // One draw in three lands on nodes 0 to 7, which gives those few nodes very long reverse
      // rows.
      const std::uint32_t t = k % 3 == 0 ? static_cast<std::uint32_t>(next() % 8) : static_cast<std::uint32_t>(next() % 800);
      // Zero weights are planted at fixed steps so that rows lose entries and positions in the
      // input no longer match positions in the graph.
      const double w = k % 17 == 0 ? 0.0 : static_cast<double>(next() % 1000) / 997.0;
      edges.push_back(weighted(s, t, w, static_cast<EdgeCategory>(k % EDGE_CATEGORY_COUNT)));
    }
  // One edge per pair, as the driver gives them.
  std::sort(edges.begin(), edges.end(), [](const WeightedEdge& a, const WeightedEdge& b) {
    return std::pair(a.source, a.target) < std::pair(b.source, b.target);
  });
  edges.erase(std::unique(edges.begin(), edges.end(),
                          [](const WeightedEdge& a, const WeightedEdge& b) {
                            return a.source == b.source && a.target == b.target;
                          }),
              edges.end());
  std::vector<WeightedEdge> shuffled = edges;
  for (std::size_t i = shuffled.size(); i > 1; --i) std::swap(shuffled[i - 1], shuffled[next() % i]);
  ASSERT_GT(edges.size(), 100000u);

  const ProjectGraph grouped = project_graph_from_edges(fragments, built_over(fragments, edges));
  const ProjectGraph loose = project_graph_from_edges(fragments, built_over(fragments, shuffled));
  ASSERT_TRUE(grouped.forward && loose.forward);
  EXPECT_EQ(grouped.forward->offsets, loose.forward->offsets);
  EXPECT_EQ(grouped.forward->targets, loose.forward->targets);
  EXPECT_EQ(grouped.forward->weights, loose.forward->weights);
  // Compared exactly, not within a tolerance. Floating-point sums can depend on the order of
  // addition, so the input order must not leak into the totals.
  EXPECT_EQ(grouped.forward->out_weight, loose.forward->out_weight);
  EXPECT_EQ(grouped.reverse->offsets, loose.reverse->offsets);
  EXPECT_EQ(grouped.reverse->targets, loose.reverse->targets);
  EXPECT_EQ(grouped.reverse->weights, loose.reverse->weights);
  EXPECT_EQ(grouped.reverse->out_weight, loose.reverse->out_weight);
  ASSERT_EQ(grouped.edges.size(), loose.edges.size());
  for (std::size_t i = 0; i < grouped.edges.size(); ++i) {
    EXPECT_EQ(grouped.edges[i].source, loose.edges[i].source);
    EXPECT_EQ(grouped.edges[i].target, loose.edges[i].target);
    EXPECT_EQ(grouped.edges[i].category, loose.edges[i].category);
  }
  // Each reverse row lists its sources ascending.
  const AdjacencyRows& r = *grouped.reverse;
  // Starting one past the row's first entry skips empty and single-entry rows. The strict
  // comparison also rules out a source listed twice.
  for (std::uint32_t v = 0; v < r.node_count; ++v)
    for (std::uint32_t k = r.offsets[v] + 1; k < r.offsets[v + 1]; ++k) EXPECT_LT(r.targets[k - 1], r.targets[k]);
}

TEST_F(GraphTest, AnEdgeNamingNoNodeIsAFault) {
  // Either end past the node list would be dealt into a row that does not exist.
  for (const WeightedEdge& e : {weighted(4, 0, 1.0), weighted(0, 4, 1.0)})
    EXPECT_THROW(project_graph_from_edges(fragments, built_over(fragments, {weighted(0, 1, 1.0), e})), std::logic_error);
}

TEST_F(GraphTest, OnlyEdgeLeavingTheLastNode) {
  ProjectGraph g = project_graph_from_edges(fragments, built_over(fragments, {weighted(3, 0, 1.0)}));
  // Rows 0 to 2 are empty, so only the closing offset moves.
  EXPECT_EQ(g.forward->offsets, (std::vector<std::uint32_t>{0, 0, 0, 0, 1}));
}

TEST_F(GraphTest, CategoryLookupIsDirectedAndUnknownIdsAnswerNothing) {
  ProjectGraph g =
      project_graph_from_edges(fragments, built_over(fragments, {weighted(0, 2, 1.0, EdgeCategory::Config)}));
  EXPECT_EQ(edge_category_between(g, id(0), id(2)), static_cast<std::uint8_t>(EdgeCategory::Config));
  EXPECT_EQ(edge_category_between(g, id(2), id(0)), NO_EDGE_CATEGORY);
  const FragmentId stranger = fragment_id("zzz.py", 1, 1);
  EXPECT_EQ(edge_category_between(g, stranger, id(2)), NO_EDGE_CATEGORY);
  EXPECT_FALSE(edge_weight_between(g, stranger, id(2)));
  EXPECT_TRUE(out_edges(g, stranger).empty());
  EXPECT_TRUE(in_edges(g, stranger).empty());

  // A default-constructed graph has had no rows built, and the lookups must still answer with
  // nothing.
  ProjectGraph empty;
  EXPECT_EQ(edge_category_between(empty, id(0), id(2)), NO_EDGE_CATEGORY);
  EXPECT_FALSE(edge_weight_between(empty, id(0), id(2)));
  EXPECT_TRUE(out_edges(empty, id(0)).empty());
  EXPECT_EQ(empty.node_count(), 0u);
}

TEST_F(GraphTest, FragmentIdsCountDistinctIds) {
  auto with_duplicate = fragments;
  // Same path and lines as the first fragment, hence the same id: five fragments count as 4.
  with_duplicate.push_back(graph_frag("a.py", 1, 5));
  ProjectGraph g = project_graph_from_edges(with_duplicate, built_over(with_duplicate, {}));
  EXPECT_EQ(g.fragment_count, 4u);
}

TEST(QuotientEdgeRecord, DominantCategoryTiesGoToTheSmallerName) {
  // Both categories count 2, so config wins by name although it is listed second. Below, 3 against
  // 1 lets semantic win over the smaller name document, and no categories at all give an empty
  // string.
  QuotientEdge e{"src", "lib", {{"semantic", 2}, {"config", 2}}, 1.5};
  GraphEdgeRecord r = quotient_edge_record(e);
  EXPECT_EQ(r.category, "config");
  EXPECT_EQ(r.source, "src");
  EXPECT_EQ(r.target_symbol, "");
  EXPECT_EQ(r.weight, 1.5);
  EXPECT_EQ(quotient_edge_record(QuotientEdge{"a", "b", {{"document", 1}, {"semantic", 3}}, 0}).category, "semantic");
  EXPECT_EQ(quotient_edge_record(QuotientEdge{"a", "b", {}, 0}).category, "");
}

TEST(RelativePathText, StripsTheRootByWholeComponents) {
  EXPECT_EQ(relative_path_text("/repo/src/a.py", "/repo"), "src/a.py");
  EXPECT_EQ(relative_path_text("/repo/src/a.py", "/repo/"), "src/a.py");
  // The root matches only up to a component boundary, so /repo is not cut from /repository, and a
  // path outside the root comes back whole. A byte that is not valid UTF-8 becomes the replacement
  // character.
  EXPECT_EQ(relative_path_text("/repository/a.py", "/repo"), "/repository/a.py");
  EXPECT_EQ(relative_path_text("/other/a.py", "/repo"), "/other/a.py");
  EXPECT_EQ(relative_path_text("/repo/\xff.py", "/repo"), "\xEF\xBF\xBD.py");
}

TEST_F(GraphTest, IncomingEvidenceSumsMassPerCategory) {
  // a=0 (a.py:1-5), b=2 (b.py), c=3 (c.py), d=1 (a.py:6-9)
  std::vector<WeightedEdge> edges = {
      weighted(0, 2, 2.0),
      weighted(3, 2, 4.0),
      weighted(3, 1, 1.0, EdgeCategory::Config),
  };
  ProjectGraph g = project_graph_from_edges(fragments, built_over(fragments, edges));
  ScoreMap scores{{id(0), 0.5}, {id(3), 0.25}};
  auto ev = incoming_category_evidence(g, scores);
  // An edge adds its source's score times its weight: 0.5 * 2.0 and 0.25 * 4.0 both give 1.0, so
  // the total is 2.0 and the best source is decided by a tie.
  const auto& b = ev.at(id(2)).at("semantic");
  EXPECT_DOUBLE_EQ(b.total, 2.0);
  EXPECT_DOUBLE_EQ(b.best, 1.0);
  EXPECT_EQ(b.best_source, id(0));  // a.py sorts before c.py
  const auto& d = ev.at(id(1)).at("config");
  EXPECT_DOUBLE_EQ(d.total, 0.25);
  EXPECT_EQ(d.best_source, id(3));
  EXPECT_FALSE(ev.contains(id(0)));

  // A source without a positive score adds nothing.
  auto none = incoming_category_evidence(g, ScoreMap{{id(0), 0.0}});
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(incoming_category_evidence(g, {}).empty());
}

TEST_F(GraphTest, SeedHopsIgnoreDirectionAndTakeTheNearestSeed) {
  // 0 -> 1, 2 -> 1, 3 -> 2 ; seeds 0 and 3
  ProjectGraph g = project_graph_from_edges(
      fragments, built_over(fragments, {weighted(0, 1, 1.0), weighted(2, 1, 1.0), weighted(3, 2, 1.0)}));
  // Node 2 is two steps from seed 0 but one from seed 3, and the smaller count is kept. A seed
  // that is not in the graph still gets its own entry at 0.
  FragmentIdSet seeds{id(0), id(3), fragment_id("gone.py", 1, 1)};
  auto hops = seed_hop_distances(g, seeds);
  EXPECT_EQ(hops.at(id(0)), 0u);
  EXPECT_EQ(hops.at(id(3)), 0u);
  EXPECT_EQ(hops.at(fragment_id("gone.py", 1, 1)), 0u);
  EXPECT_EQ(hops.at(id(1)), 1u);
  EXPECT_EQ(hops.at(id(2)), 1u);

  ProjectGraph bare = project_graph_from_edges(fragments, built_over(fragments, {}));
  auto only = seed_hop_distances(bare, FragmentIdSet{id(1)});
  // Nodes that no seed reaches are absent from the map.
  EXPECT_EQ(only.size(), 1u);
  EXPECT_EQ(only.at(id(1)), 0u);
}

TEST_F(GraphTest, EvidenceByNodeKeepsEachTargetsCategoriesInEdgeOrder) {
  std::vector<WeightedEdge> edges = {
      weighted(0, 2, 2.0),
      weighted(3, 1, 1.0),
      weighted(3, 2, 4.0, EdgeCategory::Config),
  };
  ProjectGraph g = project_graph_from_edges(fragments, built_over(fragments, edges));
  NodeEvidence ev = incoming_evidence_by_node(g, ScoreMap{{id(0), 0.5}, {id(3), 0.25}});
  auto two = ev.of(2);
  // Edges are ordered by source, so node 2 meets the semantic edge from 0 before the config edge
  // from 3, and its entries follow that order.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].category, EdgeCategory::Semantic);
  EXPECT_EQ(two[0].best_source, 0u);
  EXPECT_DOUBLE_EQ(two[0].total, 1.0);
  EXPECT_EQ(two[1].category, EdgeCategory::Config);
  EXPECT_EQ(two[1].best_source, 3u);
  ASSERT_EQ(ev.of(1).size(), 1u);
  EXPECT_DOUBLE_EQ(ev.of(1)[0].total, 0.25);
  EXPECT_TRUE(ev.of(0).empty());
  EXPECT_TRUE(ev.of(3).empty());
  EXPECT_TRUE(ev.of(99).empty());
  EXPECT_TRUE(incoming_evidence_by_node(g, ScoreMap{{id(1), 1.0}}).of(2).empty());

  // One node weighed alone gives the whole graph's entries for it, in order.
  for (std::uint32_t v = 0; v < 5; ++v) {
    auto whole = ev.of(v);
    auto alone = incoming_evidence_of(g, ScoreMap{{id(0), 0.5}, {id(3), 0.25}}, v);
    ASSERT_EQ(alone.size(), whole.size()) << v;
    for (std::size_t k = 0; k < alone.size(); ++k) {
      EXPECT_EQ(alone[k].category, whole[k].category) << v;
      EXPECT_EQ(alone[k].best_source, whole[k].best_source) << v;
      EXPECT_DOUBLE_EQ(alone[k].total, whole[k].total) << v;
      EXPECT_DOUBLE_EQ(alone[k].best, whole[k].best) << v;
    }
  }
}

// A typed list that does not lie beside the forward rows (a pair named
// twice, as a graph made by hand may hold it) is searched whole: every
// category of the pair still counts.
TEST_F(GraphTest, EvidenceOfOneNodeWhenTheTypedListHoldsAPairTwice) {
  ProjectGraph g = project_graph_from_edges(
      fragments, built_over(fragments, {weighted(0, 2, 2.0), weighted(1, 2, 1.0), weighted(3, 2, 4.0)}));
  const auto at = std::find_if(g.edges.begin(), g.edges.end(), [](const TypedEdge& e) { return e.source == 1; });
  ASSERT_NE(at, g.edges.end());
  // Only the typed list grows, so from here on its positions no longer line up with the forward
  // rows. Inserting right after the first copy keeps the list sorted by source and target.
  g.edges.insert(at + 1, TypedEdge{1, 2, EdgeCategory::Config});
  const ScoreMap scores{{id(0), 0.5}, {id(1), 1.0}, {id(3), 0.25}};
  const NodeEvidence whole = incoming_evidence_by_node(g, scores);
  const auto alone = incoming_evidence_of(g, scores, 2);
  const auto expected = whole.of(2);
  ASSERT_EQ(alone.size(), expected.size());
  // Agreement alone would not show a category missing from both answers, so the count is pinned
  // too.
  ASSERT_EQ(alone.size(), 2u);
  for (std::size_t k = 0; k < alone.size(); ++k) {
    EXPECT_EQ(alone[k].category, expected[k].category);
    EXPECT_EQ(alone[k].best_source, expected[k].best_source);
    EXPECT_DOUBLE_EQ(alone[k].total, expected[k].total);
  }
}

TEST_F(GraphTest, SeedHopsByNodeMarkWhatNoSeedReaches) {
  // 0 -> 1 <- 2 ; node 3 alone
  ProjectGraph g =
      project_graph_from_edges(fragments, built_over(fragments, {weighted(0, 1, 1.0), weighted(2, 1, 1.0)}));
  // Node 2 is reached through node 1 by walking its edge backwards, hence 2. The vector has one
  // slot per node, so the unknown seed leaves no trace, unlike in the map of seed_hop_distances.
  EXPECT_EQ(seed_hops_by_node(g, FragmentIdSet{id(0), fragment_id("gone.py", 1, 1)}),
            (std::vector<std::uint32_t>{0, 1, 2, NO_HOPS}));
  // The parentheses matter: they make four copies of NO_HOPS, where braces would make a list of
  // two values.
  EXPECT_EQ(seed_hops_by_node(g, {}), (std::vector<std::uint32_t>(4, NO_HOPS)));
}

}  // namespace
}  // namespace vornask
