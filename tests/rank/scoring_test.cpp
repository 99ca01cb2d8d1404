/*
 * Checks the steps that turn fragments, changed ids and a graph into ranked candidates. Ego scores
 * come from short walks around the changed fragments and bm25 scores from words shared with them;
 * candidate filters then drop weak, covered or surplus fragments, and rrf_fuse or pit_fuse merges
 * the two score maps into one. Changed fragments act as seeds throughout and are often exempt from
 * a rule that applies to the others. Most expected values restate the formula, so a changed
 * constant shows up as a plain number mismatch.
 */
#include "rank/scoring.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "rank/scorers/bm25.hpp"
#include "rank/scorers/ego.hpp"
#include "rank/scorers/pit.hpp"
#include "rank/scorers/rrf.hpp"
#include "run/resource.hpp"
#include "support/driver_edges.hpp"
#include "support/edge_fixtures.hpp"

namespace vornask {
namespace {

// Path and line range alone make the id, so two fragments over the same range share one id
// whatever their content or kind. The span test further down depends on this.
Fragment frag(std::string_view path, std::uint32_t start, std::uint32_t end, std::string content = "x",
              FragmentKind kind = FragmentKind::Function, std::uint32_t tokens = 10) {
  return testing::make_fragment(std::string(path), start, end, std::move(content), kind, tokens);
}

using testing::driver_graph;
using testing::weighted;

// Keeps the order of the input, so comparing the strings checks the order of a result as well as
// its members.
std::vector<std::string> ids_of(const std::vector<Fragment>& fragments) {
  std::vector<std::string> out;
  for (const auto& f : fragments) out.push_back(f.id.display());
  return out;
}

// --- ego ---------------------------------------------------------------------------

class EgoTest : public ::testing::Test {
 protected:
  // One fragment per file, so no representative sources join in.
  std::vector<Fragment> fr{frag("a.py", 1, 9), frag("b.py", 1, 9), frag("c.py", 1, 9), frag("d.py", 1, 9),
                           frag("e.py", 1, 9)};
  // These names refer into fr, which therefore has to be declared before them. A test that makes
  // fr reallocate would leave them dangling.
  const FragmentId& A = fr[0].id;
  const FragmentId& B = fr[1].id;
  const FragmentId& C = fr[2].id;
  const FragmentId& D = fr[3].id;
  const FragmentId& E = fr[4].id;
};

TEST_F(EgoTest, DecaysPerHopAndFollowsBothDirections) {
  ProjectGraph g = driver_graph(fr, {weighted(0, 1, 0.8), weighted(1, 2, 0.5), weighted(3, 0, 0.6)});
  // Each hop halves the score. B gets 0.5 * 0.8 = 0.4 and C, two hops out, 0.25 * 0.8 * 0.5 = 0.1.
  // D is reached against the direction of its edge, 0.5 * 0.6 = 0.3, and E has no edge and so no
  // entry.
  ScoreMap s = ego_graph_scores(g, fr, FragmentIdSet{A}, 2);
  EXPECT_DOUBLE_EQ(s.at(A), 1.0);
  EXPECT_DOUBLE_EQ(s.at(B), 0.4);
  EXPECT_DOUBLE_EQ(s.at(C), 0.1);
  EXPECT_DOUBLE_EQ(s.at(D), 0.3);
  EXPECT_FALSE(s.contains(E));

  // With radius 0 the walk stays at its source, which keeps its own weight.
  ScoreMap only = ego_graph_scores(g, fr, FragmentIdSet{A}, 0);
  EXPECT_EQ(only.size(), 1u);
  EXPECT_DOUBLE_EQ(only.at(A), 1.0);
}

TEST_F(EgoTest, ShortestHopWinsThenStrongestProduct) {
  // B at hop 1 with 0.2; a two-hop path through C would carry 0.9.
  ProjectGraph g = driver_graph(fr, {weighted(0, 1, 0.2), weighted(0, 2, 1.0), weighted(2, 1, 0.9)});
  // The direct edge gives 0.1, while the path through C would give 0.25 * 0.9 = 0.225. The smaller
  // value stands because the hop count is settled before weights are compared.
  EXPECT_DOUBLE_EQ(ego_graph_scores(g, fr, FragmentIdSet{A}, 2).at(B), 0.5 * 0.2);

  // Two hop-1 nodes lead to D: the larger product wins.
  ProjectGraph g2 =
      driver_graph(fr, {weighted(0, 1, 0.5), weighted(0, 2, 0.5), weighted(1, 3, 0.4), weighted(2, 3, 0.8)});
  auto reach = ego_walk(*g2.forward, *g2.reverse, 2, 0, 1.0);
  ASSERT_EQ(reach.size(), 4u);
  EXPECT_EQ(reach[3].node, 3u);
  EXPECT_EQ(reach[3].hops, 2u);
  // The weight is the bare product of edges, 0.5 * 0.8 = 0.4, against 0.5 * 0.4 = 0.2 on the other
  // path. Decay is not included; whoever sums the walks applies it from the hop count.
  EXPECT_DOUBLE_EQ(reach[3].weight, 0.4);
  EXPECT_EQ(reach[0].node, 0u);
  EXPECT_EQ(reach[0].hops, 0u);
}

TEST_F(EgoTest, SourcesSumAndRepresentativesJoinAsWeakerSources) {
  ProjectGraph g = driver_graph(fr, {weighted(0, 2, 1.0), weighted(1, 2, 1.0)});
  ScoreMap s = ego_graph_scores(g, fr, FragmentIdSet{A, B}, 2);
  EXPECT_DOUBLE_EQ(s.at(C), 1.0);  // 0.5 from each seed

  // A changed file whose largest fragment is unchanged adds it at 0.5.
  std::vector<Fragment> two{frag("m.py", 1, 50, "x", FragmentKind::Class, 500), frag("m.py", 10, 20)};
  SeedMap seeds = ego_seed_map(two, FragmentIdSet{two[1].id});
  // The map holds the changed fragment and the one that represents its file.
  EXPECT_EQ(seeds.size(), 2u);
  EXPECT_DOUBLE_EQ(seeds.at(two[0].id), 0.5);
  ProjectGraph g2 = driver_graph(two, {});
  ScoreMap s2 = ego_graph_scores(g2, two, FragmentIdSet{two[1].id}, 2);
  // The graph has no edges, so this 0.5 is the representative's own source weight and not
  // something a walk brought in.
  EXPECT_DOUBLE_EQ(s2.at(two[0].id), 0.5);
  // When the largest fragment is itself changed nothing is added.
  EXPECT_EQ(ego_seed_map(two, FragmentIdSet{two[0].id}).size(), 1u);
  EXPECT_TRUE(ego_seed_map(two, {}).empty());
}

TEST_F(EgoTest, LexicalBonusForReachedFragmentsOnly) {
  std::string changed = "alpha beta gamma";
  std::string many;
  // The 25 distinct words push the overlap of c.py well past the cap of 10.
  for (int i = 0; i < 25; ++i) many += "word" + std::to_string(i) + " ";
  std::vector<Fragment> f{frag("a.py", 1, 9, changed + " " + many), frag("b.py", 1, 9, "alpha beta gamma other"),
                          frag("c.py", 1, 9, many), frag("d.py", 1, 9, "alpha beta gamma")};
  // Equal edges give both neighbours the same walk score, 0.5 * 0.4 = 0.2, so the shared words
  // make the whole difference: 0.23 for b.py and 0.3 for c.py. The word "other" does not occur in
  // the changed text and earns nothing.
  ProjectGraph g = driver_graph(f, {weighted(0, 1, 0.4), weighted(0, 2, 0.4)});
  ScoreMap s = ego_graph_scores(g, f, FragmentIdSet{f[0].id}, 2);
  EXPECT_DOUBLE_EQ(s.at(f[0].id), 1.0);                 // changed: no bonus
  EXPECT_DOUBLE_EQ(s.at(f[1].id), 0.2 + 0.1 * 3 / 10);  // 3 shared
  EXPECT_DOUBLE_EQ(s.at(f[2].id), 0.2 + 0.1);           // 25 shared, capped at 10
  EXPECT_FALSE(s.contains(f[3].id));                    // no graph score, no bonus
}

// A changed file of many small fragments inside one large one: every walk
// reaches every fragment through the large one, so the walks run in blocks.
struct HubFile {
  std::vector<Fragment> fragments;
  FragmentIdSet seeds;
  ProjectGraph graph;
  explicit HubFile(std::uint32_t children) {
    fragments.push_back(frag("big.css", 1, children + 1, "x", FragmentKind::Class, 100000));
    for (std::uint32_t i = 0; i < children; ++i) {
      fragments.push_back(frag("big.css", i + 2, i + 2));
      seeds.insert(fragments.back().id);
    }
    // Node numbers follow id order, not the position in fragments, so both ends of an edge are
    // looked up in the index before the edges are made.
    auto [nodes, index] = edge_nodes(fragments);
    const std::uint32_t hub = index.at(fragments[0].id);
    std::vector<WeightedEdge> edges;
    for (std::uint32_t i = 0; i < children; ++i) {
      const std::uint32_t child = index.at(fragments[i + 1].id);
      // Weights cycle through 0.1 to 0.7. If they were all equal, contributions from different
      // sources could be swapped without changing any sum.
      edges.push_back(weighted(child, hub, 0.1 + 0.1 * (i % 7), EdgeCategory::Structural));
    }
    graph = driver_graph(fragments, std::move(edges));
  }
};

TEST(EgoScale, BlockedWalksSumLikeOneWalkPerSourceInSourceOrder) {
  HubFile file(2500);  // more sources than one block holds
  ScoreMap got = ego_graph_scores(file.graph, file.fragments, file.seeds, 2);

  std::vector<std::pair<std::uint32_t, double>> sources;
  for (const auto& [id, w] : ego_seed_map(file.fragments, file.seeds)) sources.emplace_back(*file.graph.node_of(id), w);
  // Floating-point sums depend on the order of their terms, and the comparison below is exact. The
  // sources are therefore added in ascending node order, the order the blocked version has to
  // reproduce.
  std::sort(sources.begin(), sources.end());
  std::vector<double> expected(file.graph.node_count(), 0.0);
  for (const auto& [node, weight] : sources) {
    for (const auto& e : ego_walk(*file.graph.forward, *file.graph.reverse, 2, node, weight)) {
      // Decay is multiplied up hop by hop so that rounding matches the code under test. No lexical
      // bonus is added, as the one-letter contents earn none.
      double decay = 1.0;
      for (std::uint32_t h = 0; h < e.hops; ++h) decay *= ego_params().per_hop_decay;
      expected[e.node] += decay * e.weight;
    }
  }
  // Each fragment is reached: a small one gets to the hub in one hop and to its siblings in two.
  ASSERT_EQ(got.size(), file.fragments.size());
  for (std::uint32_t v = 0; v < file.graph.node_count(); ++v) EXPECT_EQ(got.at(file.graph.node(v)), expected[v]) << v;
}

TEST(EgoScale, AStoppedRunKeepsOnlyTheSourcesOwnWeights) {
  HubFile file(50);
  ResourceLimits limits;
  // The deadline has passed before any walk begins. The scores below are then the bare source
  // weights, where a full run would add what the neighbours contribute.
  limits.max_wall_secs = 0;  // past its deadline from the start
  GovernorHandle governor = new_resource_governor(limits, UNLIMITED);
  ScoreMap got = ego_graph_scores(file.graph, file.fragments, file.seeds, 2, governor.get());
  // The run itself records why it stopped, so a caller can tell such a partial result from a
  // complete one.
  EXPECT_TRUE(governor->has_reason(LimitReason::Deadline));
  ASSERT_EQ(got.size(), file.fragments.size());
  EXPECT_DOUBLE_EQ(got.at(file.fragments[0].id), 0.5);  // the large fragment joins as the file's representative
  for (std::size_t i = 1; i < file.fragments.size(); ++i) EXPECT_DOUBLE_EQ(got.at(file.fragments[i].id), 1.0);

  // Cancelled the same way, and a live governor changes nothing.
  GovernorHandle cancelled = new_resource_governor(ResourceLimits{}, UNLIMITED);
  cancelled->cancel_flag()->store(true);
  EXPECT_DOUBLE_EQ(ego_graph_scores(file.graph, file.fragments, file.seeds, 2, cancelled.get()).at(file.fragments[0].id),
                   0.5);
  EXPECT_TRUE(cancelled->has_reason(LimitReason::Cancelled));
  GovernorHandle live = new_resource_governor(ResourceLimits{}, UNLIMITED);
  // A governor that never stops the run must not alter the numbers, and the maps are compared for
  // exact equality with a call that passes none.
  EXPECT_EQ(ego_graph_scores(file.graph, file.fragments, file.seeds, 2, live.get()),
            ego_graph_scores(file.graph, file.fragments, file.seeds, 2));
  EXPECT_TRUE(live->reasons().empty());
}

// --- candidates ----------------------------------------------------------------------

TEST(CandidateFragments, WeakGenericConfigPartnersAreDropped) {
  // The first fragment is the changed config file and the other seven are its partners. Only
  // src/handler.py is dropped: a lower-case source file tied to the config by nothing but one weak
  // generic edge. The .json file, the capitalised name, the Makefile and the dotfile stay although
  // their edge is the same.
  std::vector<Fragment> fr{frag("config/app.yaml", 1, 5), frag("src/handler.py", 1, 5), frag("src/settings.json", 1, 5),
                           frag("src/App.py", 1, 5),      frag("src/Makefile", 1, 5),   frag("src/.bashrc", 1, 5),
                           frag("src/strong.py", 1, 5),   frag("src/twice.py", 1, 5)};
  // node numbers follow id order
  auto g_nodes = edge_nodes(fr).first;
  // Turns a position in fr into its node number by searching the id-ordered list. A fragment
  // missing from that list would give a number one past the last node.
  auto n = [&](std::size_t i) {
    return static_cast<std::uint32_t>(std::find(g_nodes.begin(), g_nodes.end(), fr[i].id) - g_nodes.begin());
  };
  const auto G = EdgeCategory::ConfigGeneric;
  // The edges out of the config are alike, 0.3 and generic. Two partners also have an edge back, a
  // semantic one for strong.py and a second generic one for twice.py, and either is enough to keep
  // them.
  std::vector<WeightedEdge> edges{weighted(n(0), n(1), 0.3, G),
                                  weighted(n(0), n(2), 0.3, G),
                                  weighted(n(0), n(3), 0.3, G),
                                  weighted(n(0), n(4), 0.3, G),
                                  weighted(n(0), n(5), 0.3, G),
                                  weighted(n(0), n(6), 0.3, G),
                                  weighted(n(6), n(0), 0.3, EdgeCategory::Semantic),
                                  weighted(n(0), n(7), 0.3, G),
                                  weighted(n(7), n(0), 0.3, G)};
  ProjectGraph g = driver_graph(fr, edges);
  ScoreMap scores;
  // Equal positive scores rule out the zero-score filter as the reason for a fragment's absence.
  for (const auto& f : fr) scores[f.id] = 0.5;
  auto kept = candidate_fragments(fr, FragmentIdSet{fr[0].id}, scores, g);
  // The input is not sorted, so the expected list also fixes that the result comes in id order.
  EXPECT_EQ(ids_of(kept),
            (std::vector<std::string>{"config/app.yaml:1-5", "src/.bashrc:1-5", "src/App.py:1-5", "src/Makefile:1-5",
                                      "src/settings.json:1-5", "src/strong.py:1-5", "src/twice.py:1-5"}));
}

TEST(CandidateFragments, ScoresSpansAndSignatures) {
  std::vector<Fragment> fr{frag("a.py", 10, 40, "x", FragmentKind::Class),
                           frag("a.py", 12, 20),
                           frag("a.py", 10, 40, "y", FragmentKind::Function),
                           frag("a.py", 14, 14, "x", FragmentKind::MethodSignature),
                           frag("a.py", 50, 60),
                           frag("b.py", 1, 5),
                           frag("b.py", 6, 9)};
  // The changed fragment 10-40 has no score here and is kept all the same. Of the others, b.py:6-9
  // has no entry and a.py:50-60 has 0.0, and both count as unscored.
  ScoreMap scores{{fr[1].id, 0.3}, {fr[3].id, 0.3}, {fr[4].id, 0.0}, {fr[5].id, 0.2}};
  ProjectGraph g = driver_graph(fr, {});
  auto kept = candidate_fragments(fr, FragmentIdSet{fr[0].id}, scores, g);
  // 12-20 lies inside the changed 10-40 and goes; the equal span shares the
  // changed id; the signature stays; zero and missing scores go.
  EXPECT_EQ(ids_of(kept), (std::vector<std::string>{"a.py:10-40", "a.py:10-40", "a.py:14-14", "b.py:1-5"}));

  // Without seeds nothing is excluded and only positive scores remain.
  auto none = candidate_fragments(fr, {}, scores, g);
  // With no changed span to cover it, 12-20 comes back, while 10-40 loses its exemption and goes
  // for lack of a score.
  EXPECT_EQ(ids_of(none), (std::vector<std::string>{"a.py:12-20", "a.py:14-14", "b.py:1-5"}));
}

TEST(FragmentSubsets, CapPerFileKeepsChangedFilesWhole) {
  std::vector<Fragment> fr;
  ScoreMap scores;
  for (std::uint32_t i = 1; i <= 31; ++i) {
    fr.push_back(frag("u.py", i, i));
    scores[fr.back().id] = i == 31 ? 0.9 : 0.5;  // the last one is the best
  }
  for (std::uint32_t i = 1; i <= 40; ++i) fr.push_back(frag("c.py", i, i));
  // Exactly 30 fragments, none with a score, show that a file at the cap is left alone.
  for (std::uint32_t i = 1; i <= 30; ++i) fr.push_back(frag("e.py", i, i));
  // Reversing the input shows that ties are settled by id and not by arrival, and that the result
  // is sorted again.
  std::reverse(fr.begin(), fr.end());
  // A single changed fragment protects its whole file, so c.py keeps all 40 although none of them
  // has a score.
  auto kept = cap_fragments_per_file(fr, FragmentIdSet{fragment_id("c.py", 1, 1)}, scores);
  std::size_t u = 0, c = 0, e = 0;
  bool has_last = false, has_30 = false;
  for (const auto& f : kept) {
    if (f.id.path() == "u.py") {
      ++u;
      has_last |= f.id.start_line() == 31;
      has_30 |= f.id.start_line() == 30;
    }
    c += f.id.path() == "c.py";
    e += f.id.path() == "e.py";
  }
  EXPECT_EQ(c, 40u);
  EXPECT_EQ(e, 30u);
  EXPECT_EQ(u, 30u);
  EXPECT_TRUE(has_last);
  EXPECT_FALSE(has_30);  // among equal scores the earlier ones win
  EXPECT_TRUE(
      std::is_sorted(kept.begin(), kept.end(), [](const Fragment& a, const Fragment& b) { return a.id < b.id; }));
}

TEST(FragmentSubsets, RetainAndSelect) {
  std::vector<Fragment> fr{frag("a.py", 1, 1), frag("a.py", 2, 2), frag("a.py", 3, 3), frag("a.py", 4, 4)};
  ScoreMap scores{{fr[0].id, 0.0}, {fr[1].id, 0.1}, {fr[2].id, 0.0}};
  auto kept = retain_seeded_or_scored(fr, FragmentIdSet{fr[2].id, fr[3].id}, scores);
  EXPECT_EQ(ids_of(kept), (std::vector<std::string>{"a.py:2-2", "a.py:3-3", "a.py:4-4"}));
  EXPECT_TRUE(fragments_in_set(fr, {}).empty());
  // The result follows the order of the fragments, not the order in which ids were put into the
  // set.
  EXPECT_EQ(ids_of(fragments_in_set(fr, FragmentIdSet{fr[3].id, fr[0].id})),
            (std::vector<std::string>{"a.py:1-1", "a.py:4-4"}));
}

// --- fusion --------------------------------------------------------------------------

FusionComponents components(const ScoreMap& ego, const ScoreMap& bm25) {
  // Every id with a score becomes a candidate of that scorer. A test that needs a scored
  // non-candidate adds the score afterwards, which leaves the candidate set as it was.
  FusionComponents c;
  c.ego.scores = ego;
  c.bm25.scores = bm25;
  for (const auto& [id, s] : ego) c.ego_candidates.insert(id);
  for (const auto& [id, s] : bm25) c.bm25_candidates.insert(id);
  return c;
}

TEST(RankFusion, ReciprocalRanks) {
  const auto A = fragment_id("a.py", 1, 1), B = fragment_id("b.py", 1, 1), C = fragment_id("c.py", 1, 1),
             S = fragment_id("s.py", 1, 1), X = fragment_id("x.py", 1, 1);
  FusionComponents c = components({{A, 0.9}, {B, 0.5}, {S, 0.01}}, {{B, 0.8}, {C, 0.4}});
  c.ego.scores[X] = 0.95;  // not an ego candidate: no term
  ScoreMap fused = rrf_fuse(c, FragmentIdSet{S}, 60.0);
  EXPECT_DOUBLE_EQ(fused.at(B), 1.0);
  // B is second in ego and first in bm25, so it collects 1/62 + 1/61 with the constant 60. That is
  // the largest sum, and the others are divided by it.
  const double b = 1.0 / 62 + 1.0 / 61;
  // A is first in ego although X scores higher there: a non-candidate takes up no rank.
  EXPECT_DOUBLE_EQ(fused.at(A), (1.0 / 61) / b);
  EXPECT_DOUBLE_EQ(fused.at(C), (1.0 / 62) / b);
  EXPECT_NEAR(fused.at(A), 0.504065, 1e-6);
  // A seed gets exactly 1.0, even with the lowest ego score of the list.
  EXPECT_EQ(fused.at(S), 1.0);
  EXPECT_FALSE(fused.contains(X));
}

TEST(RankFusion, EqualScoresRankById) {
  const auto A = fragment_id("a.py", 2, 2), A1 = fragment_id("a.py", 1, 1), B = fragment_id("b.py", 1, 1);
  // Tied scores get separate ranks by path and then by start line, so a.py:1 is 1st, a.py:2 is 2nd
  // and b.py 3rd. The empty bm25 side adds no term.
  ScoreMap fused = rrf_fuse(components({{B, 0.5}, {A, 0.5}, {A1, 0.5}}, {}), {}, 60.0);
  EXPECT_DOUBLE_EQ(fused.at(A1), 1.0);
  EXPECT_DOUBLE_EQ(fused.at(A), (1.0 / 62) / (1.0 / 61));
  EXPECT_DOUBLE_EQ(fused.at(B), (1.0 / 63) / (1.0 / 61));
}

TEST(RankFusion, PitTransforms) {
  const auto A = fragment_id("a.py", 1, 1), B = fragment_id("b.py", 1, 1), C = fragment_id("c.py", 1, 1),
             D = fragment_id("d.py", 1, 1);
  ScoreMap s{{A, 4.0}, {B, 2.0}, {C, 1.0}};
  FragmentIdSet all{A, B, C, D};
  // With the last argument true, values are divided by the largest, 4.0, so distances between
  // scores survive.
  auto m = pit_transform(s, {}, all, 20, true);
  EXPECT_DOUBLE_EQ(m.values.at(A), 1.0);
  EXPECT_DOUBLE_EQ(m.values.at(B), 0.5);
  EXPECT_DOUBLE_EQ(m.values.at(C), 0.25);

  // With false, only the order matters. Four scores take the places 4/4, 3/4, 2/4 and 1/4, however
  // far apart they are.
  s[D] = 0.5;
  auto p = pit_transform(s, {}, all, 20, false);
  EXPECT_DOUBLE_EQ(p.values.at(A), 1.0);
  EXPECT_DOUBLE_EQ(p.values.at(B), 0.75);
  EXPECT_DOUBLE_EQ(p.values.at(C), 0.5);
  EXPECT_DOUBLE_EQ(p.values.at(D), 0.25);
  // Tied entries share the mean of the places they occupy: (1.0 + 0.75) / 2 = 0.875.
  auto tie = pit_transform(ScoreMap{{A, 3.0}, {B, 3.0}, {C, 1.0}, {D, 0.5}}, {}, all, 20, false);
  EXPECT_DOUBLE_EQ(tie.values.at(A), 0.875);
  EXPECT_DOUBLE_EQ(tie.values.at(B), 0.875);

  // A non-candidate holds its position but gets no value and no top place.
  auto partial = pit_transform(s, {}, FragmentIdSet{B, C}, 1, false);
  EXPECT_FALSE(partial.values.contains(A));
  // B remains at 0.75 though it is the best candidate, because A still counts in the population of
  // four. The single top place does go to B.
  EXPECT_DOUBLE_EQ(partial.values.at(B), 0.75);
  EXPECT_EQ(partial.top, (FragmentIdSet{B}));
  EXPECT_TRUE(pit_transform({}, {}, all, 20, false).values.empty());
}

TEST(RankFusion, PitBlendBonusAndShapes) {
  const auto A = fragment_id("a.py", 1, 1), B = fragment_id("b.py", 1, 1), C = fragment_id("c.py", 1, 1),
             S = fragment_id("s.py", 1, 1);
  // maxnorm: A ego 1.0 / bm25 0.5 (in both tops), B ego 0.5 only, C bm25 1.0 only.
  FusionComponents c = components({{A, 2.0}, {B, 1.0}, {S, 1.7}}, {{C, 4.0}, {A, 2.0}});
  // 0.65 is the ego share, leaving 0.35 for bm25, 0.1 is the bonus for being in both top sets and
  // 20 their size. A gets 0.65 * 1.0 + 0.35 * 0.5 + 0.1 = 0.925, B 0.65 * 0.5 = 0.325 and C 0.35 *
  // 1.0 = 0.35.
  PitState state{2, 0.65, 0.1, 20};
  ScoreMap flat = pit_fuse(c, FragmentIdSet{S}, state, true, true);
  EXPECT_DOUBLE_EQ(flat.at(A), 1.0);  // 0.925 is the best, normalised
  EXPECT_DOUBLE_EQ(flat.at(B), 0.325 / 0.925);
  EXPECT_DOUBLE_EQ(flat.at(C), 0.35 / 0.925);
  EXPECT_EQ(flat.at(S), 1.0);

  // quantile: the fused order laid on the ego reference (1.0, 2.0 outside seeds).
  ScoreMap q = pit_fuse(c, FragmentIdSet{S}, state, true, false);
  // The fused order is A, C, B. Seed scores stay out of the reference; with S's 1.7 in it, the
  // middle place of C would map to 1.7 and not to 2.0.
  EXPECT_DOUBLE_EQ(q.at(A), 2.0);
  EXPECT_DOUBLE_EQ(q.at(B), 1.0);  // worst of three
  EXPECT_DOUBLE_EQ(q.at(C), 2.0);  // q = 0.5 -> index round(0.5) = 1
  EXPECT_DOUBLE_EQ(q.at(S), 1.7);  // a seed keeps its ego score
}

TEST(RankFusion, PitQuantileReferenceMapping) {
  const auto A = fragment_id("a.py", 1, 1), B = fragment_id("b.py", 1, 1), C = fragment_id("c.py", 1, 1),
             D = fragment_id("d.py", 1, 1), E = fragment_id("e.py", 1, 1);
  // ego scores give the reference 0.1, 0.2, 0.4; bm25 orders three others.
  FusionComponents c = components({{A, 0.1}, {B, 0.2}, {C, 0.4}}, {{C, 3.0}, {D, 2.0}, {E, 1.0}});
  PitState blend0{2, 0.0, 0.0, 20};  // the fused order is bm25's
  // C, D and E sit at quantiles 1, 0.5 and 0, which pick 0.4, 0.2 and 0.1 from the sorted ego
  // scores. D and E thus receive values on the ego scale without having an ego score.
  ScoreMap q = pit_fuse(c, {}, blend0, false, false);
  EXPECT_DOUBLE_EQ(q.at(C), 0.4);
  EXPECT_DOUBLE_EQ(q.at(D), 0.2);
  EXPECT_DOUBLE_EQ(q.at(E), 0.1);
  EXPECT_FALSE(q.contains(A));  // fused 0: dropped

  // C and D now tie for the lead and have to land on the same value. Breaking the tie by id would
  // push D to the middle, 0.2.
  FusionComponents tie = components({{A, 0.1}, {B, 0.2}, {C, 0.4}}, {{C, 3.0}, {D, 3.0}, {E, 1.0}});
  ScoreMap t = pit_fuse(tie, {}, blend0, false, false);
  EXPECT_DOUBLE_EQ(t.at(C), 0.4);
  EXPECT_DOUBLE_EQ(t.at(D), 0.4);

  FusionComponents single = components({{A, 0.1}, {B, 0.2}, {C, 0.4}}, {{D, 3.0}});
  // A lone survivor has no others to be placed against, and it takes the top of the reference.
  EXPECT_DOUBLE_EQ(pit_fuse(single, {}, blend0, false, false).at(D), 0.4);

  // Without ego scores there is no reference to map onto, so the normalised fused values come back
  // as they are: places 2/2 and 1/2.
  FusionComponents no_ref = components({}, {{D, 3.0}, {E, 1.0}});
  ScoreMap raw = pit_fuse(no_ref, {}, blend0, false, false);
  EXPECT_DOUBLE_EQ(raw.at(D), 1.0);
  EXPECT_DOUBLE_EQ(raw.at(E), 0.5);
}

// --- bm25 ----------------------------------------------------------------------------

TEST(Bm25Score, QueryFromChangedFragments) {
  // The query is taken from the changed a.py. b.py matches through parseheader in lower case, so
  // case is folded, d.py matches through raw, and c.py shares no word and gets no entry at all.
  std::vector<Fragment> fr{frag("a.py", 1, 5, "def ParseHeader(raw): return raw"),
                           frag("b.py", 1, 5, "x = parseheader(y) parseheader"), frag("c.py", 1, 5, "nothing shared"),
                           frag("d.py", 1, 5, "raw raw raw value")};
  ScoredRun run = bm25_score(fr, FragmentIdSet{fr[0].id});
  EXPECT_FALSE(run.scores.contains(fr[2].id));
  EXPECT_TRUE(run.scores.contains(fr[1].id));
  double best = 0;
  for (const auto& [id, s] : run.scores) best = std::max(best, s);
  EXPECT_DOUBLE_EQ(best, 1.0);
  // The changed fragment stays among the candidates, next to the two that matched.
  EXPECT_EQ(ids_of(run.candidates), (std::vector<std::string>{"a.py:1-5", "b.py:1-5", "d.py:1-5"}));
  // This scorer builds no graph, so the graph handle is null and the graph-related counters and
  // flags keep their zero values.
  EXPECT_FALSE(run.graph.forward);
  EXPECT_EQ(run.graph_build_ms, 0.0);
  EXPECT_EQ(run.forward_pushes + run.reverse_pushes, 0u);
  EXPECT_FALSE(run.truncated);
  EXPECT_FALSE(run.admission.strong_admitted);
}

TEST(Bm25Score, RawScoresAreNormalisedSeedsIncluded) {
  // Two documents, one query term "token" (df 2, N' 2): idf = ln(1 + 0.5/2.5).
  std::vector<Fragment> fr{frag("a.py", 1, 5, "token"), frag("b.py", 1, 5, "token token token"),
                           frag("c.py", 1, 5, "token")};
  ScoredRun run = bm25_score(fr, FragmentIdSet{fr[0].id});
  const double idf = std::log1p(0.5 / 2.5);
  // Only the unchanged b.py and c.py count as documents, with 3 and 1 words, so the mean length is
  // 2. The changed a.py supplies the query and is left out of these statistics.
  const double avgdl = 2.0;
  auto raw = [&](double tf, double dl) { return idf * 2.5 * tf / (tf + 2.5 * (0.75 * dl / avgdl + 0.25)); };
  // The 1.0 is the score given to the seed, and it takes part in the maximum. Here raw(3, 3) is
  // about 0.21 and raw(1, 1) about 0.18, so the divisor is 1 and weak matches are not stretched up
  // to the seed's level.
  const double m = std::max({1.0, raw(3, 3), raw(1, 1)});
  EXPECT_DOUBLE_EQ(run.scores.at(fr[1].id), raw(3, 3) / m);
  EXPECT_DOUBLE_EQ(run.scores.at(fr[0].id), 1.0 / m);

  // No changed fragment means no query, and so no scores.
  EXPECT_TRUE(bm25_score(fr, {}).scores.empty());
  // When every fragment is changed, no document is left to take statistics from, and each seed
  // still gets its 1.0.
  ScoredRun all = bm25_score(fr, FragmentIdSet{fr[0].id, fr[1].id, fr[2].id});
  for (const auto& f : fr) EXPECT_EQ(all.scores.at(f.id), 1.0);
}

}  // namespace
}  // namespace vornask
