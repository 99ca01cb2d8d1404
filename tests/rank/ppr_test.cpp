/*
 * Exercises the PageRank side of ranking in three stages. Diff hunks are first turned into
 * per-seed weights, the weights split a starting mass that personalized_pagerank pushes along one
 * direction of a graph, and ppr_graph_scores blends a forward and a reverse run, normalises the
 * result and adds floors for fragments near changed lines. Expected values are small enough to
 * work out by hand from alpha and the edge weights. Push counts are checked next to the scores,
 * because they show whether a run drained, hit its budget or was stopped by a governor.
 */
#include "rank/ppr.hpp"

#include <gtest/gtest.h>

#include "run/resource.hpp"
#include "rank/scorers/ppr.hpp"
#include "support/driver_edges.hpp"

namespace vornask {
namespace {

// The id is built from path and line range, and these tests look results up by it. The content is
// a placeholder, since the scores expected here follow from position, kind and edges.
Fragment ppr_frag(std::string_view path, std::uint32_t start, std::uint32_t end,
                  FragmentKind kind = FragmentKind::Function) {
  Fragment f;
  f.id = fragment_id(path, start, end);
  f.content = make_shared_str("x");
  f.kind = kind;
  return f;
}

ChangedHunk hunk(std::string_view path, std::uint32_t new_start, std::uint32_t new_count, std::uint32_t old_start = 1,
                 std::uint32_t old_count = 1) {
  return ChangedHunk{make_shared_str(std::string(path)), new_start, new_count, old_start, old_count};
}

using testing::driver_graph;
using testing::weighted;

// --- seed weights -------------------------------------------------------------

TEST(ChangedLineWeights, CountsLinesOrOverlap) {
  std::vector<Fragment> fr{ppr_frag("a.py", 1, 11)};
  FragmentIdSet seeds{fr[0].id};
  std::vector<ChangedHunk> hunks{hunk("a.py", 10, 3)};
  EXPECT_EQ(changed_line_weights(hunks, seeds, fr, false).at(fr[0].id), 3.0);
  EXPECT_EQ(changed_line_weights(hunks, seeds, fr, true).at(fr[0].id), 2.0);

  hunks = {hunk("a.py", 2, 2), hunk("a.py", 5, 5)};
  EXPECT_EQ(changed_line_weights(hunks, seeds, fr, false).at(fr[0].id), 7.0);
}

TEST(ChangedLineWeights, PureDeletionsCountOneLine) {
  std::vector<Fragment> fr{ppr_frag("a.py", 12, 20), ppr_frag("a.py", 1, 3)};
  FragmentIdSet seeds{fr[0].id, fr[1].id};
  auto w = changed_line_weights({hunk("a.py", 12, 0, 12, 4), hunk("a.py", 0, 0, 1, 2)}, seeds, fr, false);
  EXPECT_EQ(w.at(fr[0].id), 1.0);
  EXPECT_EQ(w.at(fr[1].id), 1.0);  // the top of the file counts as line 1
  EXPECT_EQ(changed_span(hunk("a.py", 0, 0, 1, 2)).first, 1u);
  // A start above zero is left as it is, even when both counts are zero.
  EXPECT_EQ(changed_span(hunk("a.py", 7, 0, 8, 0)).first, 7u);
}

TEST(ChangedLineWeights, NonSeedsAndRemainingSeeds) {
  std::vector<Fragment> fr{ppr_frag("a.py", 1, 5), ppr_frag("a.py", 50, 60), ppr_frag("a.py", 6, 9),
                           ppr_frag("b.py", 1, 5)};
  // Fragment 2 overlaps a hunk but is no seed; 1 and 3 overlap nothing.
  FragmentIdSet seeds{fr[0].id, fr[1].id, fr[3].id};
  std::vector<ChangedHunk> hunks{hunk("a.py", 2, 1), hunk("a.py", 7, 6), hunk("a.py", 30, 2)};
  auto w = changed_line_weights(hunks, seeds, fr, false);
  EXPECT_EQ(w.at(fr[0].id), 1.0);
  EXPECT_FALSE(w.contains(fr[2].id));
  EXPECT_EQ(w.at(fr[1].id), 6.0);      // the greatest hunk of its file
  EXPECT_FALSE(w.contains(fr[3].id));  // its file has no hunk

  // No hunk meets any seed: the map stays empty, no remaining-seed pass.
  EXPECT_TRUE(changed_line_weights({hunk("a.py", 30, 2)}, FragmentIdSet{fr[0].id}, fr, false).empty());
  // With hunks, seeds or fragments empty there is nothing to weigh, and the result is an empty
  // map.
  EXPECT_TRUE(changed_line_weights({}, seeds, fr, false).empty());
  EXPECT_TRUE(changed_line_weights(hunks, {}, fr, false).empty());
  EXPECT_TRUE(changed_line_weights(hunks, seeds, {}, false).empty());
}

// --- personalized PageRank -------------------------------------------------------

TEST(PersonalizedPagerank, NoEdgesKeepsOneMinusAlphaPerSeed) {
  std::vector<Fragment> fr{ppr_frag("a.py", 1, 2), ppr_frag("b.py", 1, 2), ppr_frag("c.py", 1, 2)};
  ProjectGraph g = driver_graph(fr, {});
  FragmentIdSet seeds{fr[0].id, fr[1].id};
  PprResult r = personalized_pagerank(*g.forward, seeds, nullptr, 0.6, 0.0001);
  // Each seed starts with 1/2 and keeps 1 - 0.6 of it, which is 0.2. The other 0.3 has no edge to
  // follow and is lost, so raw scores need not sum to 1. Nothing is queued again, hence one push
  // per seed.
  EXPECT_DOUBLE_EQ(r.scores[0], 0.2);
  EXPECT_DOUBLE_EQ(r.scores[1], 0.2);
  EXPECT_EQ(r.scores[2], 0.0);
  EXPECT_EQ(r.pushes, 2u);
  EXPECT_FALSE(r.truncated);

  // An empty weight map gives every seed the default weight: equal shares.
  SeedWeights none;
  PprResult w = personalized_pagerank(*g.forward, seeds, &none, 0.6, 0.0001);
  EXPECT_DOUBLE_EQ(w.scores[0], 0.2);

  // Seeds outside the graph are ignored.
  PprResult out = personalized_pagerank(*g.forward, FragmentIdSet{fragment_id("zz.py", 1, 1)}, nullptr, 0.6, 0.0001);
  EXPECT_EQ(out.pushes, 0u);
  // The vector still has one zero per node; it is empty only when the rows themselves are, as
  // checked below.
  EXPECT_EQ(out.scores, (std::vector<double>{0, 0, 0}));

  ProjectGraph empty;
  EXPECT_TRUE(personalized_pagerank(AdjacencyRows{}, seeds, nullptr, 0.6, 0.0001).scores.empty());
}

TEST(PersonalizedPagerank, ChainForwardAndReverse) {
  std::vector<Fragment> fr{ppr_frag("a.py", 1, 2), ppr_frag("b.py", 1, 2)};
  ProjectGraph g = driver_graph(fr, {weighted(0, 1, 1.0)});
  FragmentIdSet seeds{fr[0].id};
  PprResult f = personalized_pagerank(*g.forward, seeds, nullptr, 0.6, 0.0001);
  // The seed keeps 0.4 of its mass and sends 0.6 along the edge, of which b keeps 0.4, so 0.24. In
  // the reverse rows the edge leads from b to a, so a has no way out and b stays at 0.
  EXPECT_DOUBLE_EQ(f.scores[0], 0.4);
  EXPECT_DOUBLE_EQ(f.scores[1], 0.24);
  PprResult r = personalized_pagerank(*g.reverse, seeds, nullptr, 0.6, 0.0001);
  EXPECT_DOUBLE_EQ(r.scores[0], 0.4);
  EXPECT_EQ(r.scores[1], 0.0);
}

TEST(PersonalizedPagerank, WeightsSplitTheStartingMass) {
  std::vector<Fragment> fr{ppr_frag("a.py", 1, 2), ppr_frag("b.py", 1, 2)};
  ProjectGraph g = driver_graph(fr, {});
  FragmentIdSet seeds{fr[0].id, fr[1].id};
  // Weights are relative: 3 and 1 become starting shares of 0.75 and 0.25, and alpha 0.5 lets each
  // seed keep half of its share.
  SeedWeights w{{fr[0].id, 3.0}, {fr[1].id, 1.0}};
  PprResult r = personalized_pagerank(*g.forward, seeds, &w, 0.5, 0.0001);
  EXPECT_DOUBLE_EQ(r.scores[0], 0.375);
  EXPECT_DOUBLE_EQ(r.scores[1], 0.125);
}

TEST(PersonalizedPagerank, ResidualBelowEpsilonIsNeverPushed) {
  std::vector<Fragment> fr{ppr_frag("a.py", 1, 2), ppr_frag("b.py", 1, 2)};
  ProjectGraph g = driver_graph(fr, {weighted(0, 1, 1.0)});
  // alpha tiny: b receives 0.001 * 1.0 < epsilon 0.01 and is never pushed.
  PprResult r = personalized_pagerank(*g.forward, FragmentIdSet{fr[0].id}, nullptr, 0.001, 0.01);
  EXPECT_EQ(r.pushes, 1u);
  // What is left below epsilon is dropped and not credited to b, so the score is exactly zero.
  EXPECT_EQ(r.scores[1], 0.0);
}

TEST(PersonalizedPagerank, CycleRequeuesAndBudgetTruncates) {
  // A ring of 10 nodes never drains with epsilon 0: the budget is 100 * 10.
  std::vector<Fragment> fr;
  for (int i = 0; i < 10; ++i) fr.push_back(ppr_frag("f" + std::to_string(i) + ".py", 1, 1));
  std::vector<WeightedEdge> ring;
  for (std::uint32_t i = 0; i < 10; ++i) ring.push_back(weighted(i, (i + 1) % 10, 1.0));
  ProjectGraph g = driver_graph(fr, ring);
  // With epsilon 0 any positive residual qualifies for a push. Shrinking by 0.9 each step does not
  // bring it to zero within 1000 pushes, so the budget is what ends the run.
  PprResult r = personalized_pagerank(*g.forward, FragmentIdSet{fr[0].id}, nullptr, 0.9, 0.0);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.pushes, 1000u);

  // With a usable epsilon the same ring drains and is complete.
  PprResult done = personalized_pagerank(*g.forward, FragmentIdSet{fr[0].id}, nullptr, 0.6, 0.0001);
  EXPECT_FALSE(done.truncated);
  // Each push passes on 0.6 of the mass, and 0.6^10 is about 0.006, still above epsilon, so the
  // mass goes past its starting node and on into a second lap.
  EXPECT_GT(done.pushes, 10u);  // nodes were queued again after their push
}

TEST(PersonalizedPagerank, StopsWhenTheThreadsGovernorStops) {
  std::vector<Fragment> fr{ppr_frag("a.py", 1, 2), ppr_frag("b.py", 1, 2)};
  ProjectGraph g = driver_graph(fr, {weighted(0, 1, 1.0), weighted(1, 0, 1.0)});
  auto gov = new_resource_governor(ResourceLimits{}, UNLIMITED);
  // The flag is raised before the run, so zero pushes shows that the governor is consulted ahead
  // of the first one.
  gov->cancel_flag()->store(true);
  // personalized_pagerank takes no governor argument and finds it through the thread. The previous
  // one has to be put back before the checks, or later work on this thread would run under a
  // cancelled governor.
  GovernorHandle saved = enter_governor_scope(gov);
  PprResult r = personalized_pagerank(*g.forward, FragmentIdSet{fr[0].id}, nullptr, 0.6, 0.0001);
  set_thread_resource_context(saved);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.pushes, 0u);
}

// --- the ppr scores over a graph ----------------------------------------------------

struct PprFixture : ::testing::Test {
  std::vector<Fragment> fr{ppr_frag("a.py", 1, 2), ppr_frag("b.py", 1, 2), ppr_frag("c.py", 1, 2)};
  GovernorHandle gov = new_resource_governor(ResourceLimits{}, UNLIMITED);
  // Left empty unless a test fills it; without hunks there are no proximity floors, and the scores
  // are PageRank alone.
  std::vector<ChangedHunk> hunks;
  std::string root = "/nonexistent";
  SeedWeights weights;

  // Alpha and epsilon are fixed at 0.6 and 0.0001, so tests differ in graph, seeds and blend. A
  // test needing another epsilon builds its inputs itself.
  PprGraphScores run(const ProjectGraph& g, const FragmentIdSet& seeds, double blend) {
    ScoringInputs in{fr, seeds, hunks, root, weights, gov};
    return ppr_graph_scores(g, PprSettings{0.6, 0.0001, blend}, in);
  }
};

TEST_F(PprFixture, TwoSeedsWithoutEdgesScoreHalfEach) {
  // Raw scores of 0.2 each are divided by their sum, 0.4. The third fragment scores zero and is
  // absent from the map, not stored as 0.
  auto s = run(driver_graph(fr, {}), FragmentIdSet{fr[0].id, fr[1].id}, 0.4);
  EXPECT_DOUBLE_EQ(s.scores.at(fr[0].id), 0.5);
  EXPECT_DOUBLE_EQ(s.scores.at(fr[1].id), 0.5);
  EXPECT_FALSE(s.scores.contains(fr[2].id));
  EXPECT_EQ(s.forward_pushes, 2u);
  EXPECT_EQ(s.reverse_pushes, 2u);
}

TEST_F(PprFixture, BlendChoosesTheDirection) {
  ProjectGraph g = driver_graph(fr, {weighted(0, 1, 1.0)});
  FragmentIdSet seeds{fr[0].id};
  auto fwd = run(g, seeds, 1.0);  // forward only: a 0.4, b 0.24, normalised
  EXPECT_DOUBLE_EQ(fwd.scores.at(fr[0].id), 0.4 / 0.64);
  EXPECT_DOUBLE_EQ(fwd.scores.at(fr[1].id), 0.24 / 0.64);
  auto rev = run(g, seeds, 0.0);  // reverse only: a alone
  EXPECT_DOUBLE_EQ(rev.scores.at(fr[0].id), 1.0);
  EXPECT_FALSE(rev.scores.contains(fr[1].id));
  auto mix = run(g, seeds, 0.4);
  // Raw scores are blended first and normalised afterwards. Here a = 0.4 and b = 0.096, so b ends
  // at about 0.194; blending the two normalised runs would give 0.375 * 0.4 = 0.15 instead.
  const double a = 0.4 * 0.6 + 0.4 * 0.4;
  const double b = 0.24 * 0.4;
  EXPECT_DOUBLE_EQ(mix.scores.at(fr[1].id), b / (a + b));
}

TEST_F(PprFixture, ProximityFloorsNearTheChangedLines) {
  fr = {ppr_frag("a.py", 100, 120), ppr_frag("a.py", 110, 115), ppr_frag("a.py", 170, 180),
        ppr_frag("a.py", 20, 25, FragmentKind::Definition), ppr_frag("b.py", 1, 5)};
  hunks = {hunk("a.py", 100, 21)};
  FragmentIdSet seeds{fr[0].id};
  auto s = run(driver_graph(fr, {}), seeds, 0.4);
  EXPECT_DOUBLE_EQ(s.scores.at(fr[0].id), 1.0);  // a seed keeps its PageRank score
  EXPECT_DOUBLE_EQ(s.scores.at(fr[1].id), 0.04);
  EXPECT_DOUBLE_EQ(s.scores.at(fr[2].id), 0.04 / (1.0 + 50.0 / 50.0));
  EXPECT_DOUBLE_EQ(s.scores.at(fr[3].id), 0.04 / (1.0 + 75.0 / 5.0));
  EXPECT_FALSE(s.scores.contains(fr[4].id));  // unchanged file

  // No seed in the graph: only proximity remains.
  auto only = run(driver_graph(fr, {}), FragmentIdSet{fragment_id("gone.py", 1, 1)}, 0.4);
  EXPECT_EQ(only.forward_pushes, 0u);
  // No longer a seed, the fragment on the changed lines falls from 1.0 to the plain floor, and
  // that floor is not scaled up to 1.
  EXPECT_DOUBLE_EQ(only.scores.at(fr[0].id), 0.04);
}

TEST_F(PprFixture, TruncationIsRecordedOnTheGovernor) {
  std::vector<WeightedEdge> ring;
  for (std::uint32_t i = 0; i < 3; ++i) ring.push_back(weighted(i, (i + 1) % 3, 1.0));
  // Built by hand because run() fixes epsilon at 0.0001, with which the ring would drain. Epsilon
  // 0 makes the forward walk use its whole budget of 100 pushes per node, 300 for three nodes.
  ScoringInputs in{fr, FragmentIdSet{fr[0].id}, hunks, root, weights, gov};
  auto s = ppr_graph_scores(driver_graph(fr, ring), PprSettings{0.9, 0.0, 0.4}, in);
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.forward_pushes, 300u);
  // Truncation has to show in the returned scores and also as a reason on the governor.
  EXPECT_TRUE(gov->has_reason(LimitReason::DiffusionTruncated));
}

}  // namespace
}  // namespace vornask
