/*
 * Checks how fragments are picked under a token budget, from the whole driver down to the
 * coherence, rescue, Boltzmann, greedy core and changed-fragment placement steps it is tested
 * through. The input structs hold plain pointers, so each test keeps its fragments, maps and sets
 * in locals that outlive the call. Results are mostly compared as lists of displayed ids, which
 * makes the order of selection part of what is checked. The core and placement tests start from
 * the state that relevance_cap builds, and later calls change that state in place. Deadline tests
 * set the environment first, then build a governor from it, then install it with a scope before
 * selecting.
 */
#include "select/select.hpp"

#include <bit>
#include <cmath>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rank/graph.hpp"
#include "select/postpass.hpp"
#include "run/resource.hpp"
#include "support/fragment_fixtures.hpp"
#include "support/graph_fixtures.hpp"
#include "lang/tokens.hpp"
#include "rank/needs.hpp"

namespace vornask {
namespace {

using testing::FragmentSpec;
using testing::frag;
using testing::make_fragment;
using testing::ScopedEnv;

// Keeps the order of the list, so comparing the result with a literal vector checks the order of
// selection as well as its content.
std::vector<std::string> ids_of(const std::vector<Fragment>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.id.display());
  return out;
}

// Works on its own copy of the fragment, so the caller's stays as it was. The existing identifiers
// are gathered into a new set together with the added ones before the set is assigned back, so
// none of the old ones are lost.
Fragment with_idents(Fragment f, std::vector<std::string> idents) {
  StringSet set;
  for (std::string_view i : f.identifiers) set.emplace(i);
  for (auto& i : idents) set.insert(std::move(i));
  f.identifiers = set;
  return f;
}

// ---- driver -------------------------------------------------------------------

TEST(PriorFactor, PathTable) {
  // Directory names match as whole components and without regard to case: Generated/ gives 0.1,
  // while src/generator.rs keeps 1.0. In a file name the word counts next to an underscore, as in
  // Example_Widget.rs and widget_DEMO.py, but demo.rs keeps 1.0. The extensionless lib/sample gets
  // 0.15.
  struct Case {
    const char* path;
    double factor;
  } cases[] = {
      {"src/gen/x.rs", 0.1},          {"docs/guide.md", 0.15},       {"examples/demo.rs", 0.15},
      {"src/Example_Widget.rs", 0.15}, {"src/demo.rs", 1.0},          {"lib/sample", 0.15},
      {"src/widget_DEMO.py", 0.15},   {"Generated/api.ts", 0.1},      {"src/.bashrc", 1.0},
      {"node_modules/x/index.js", 0.15}, {"src/generator.rs", 1.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(path_prior_factor(c.path), c.factor) << c.path;
}

// The threshold depends on whether a scope is given: 0.12 without one, 0.05 with one. The inputs
// here have no fragments, so the reported tau cannot depend on anything being selected.
TEST(SelectionDriver, EffectiveTau) {
  PathSet scope{"a.py"};
  SelectionInputs in;
  EXPECT_DOUBLE_EQ(run_selection(in).tau, 0.12);
  in.scope_paths = &scope;
  auto scoped = run_selection(in);
  EXPECT_DOUBLE_EQ(scoped.tau, 0.05);
  EXPECT_TRUE(scoped.scoped);
  // An explicit tau wins over the scoped default, since scope_paths is still set here, and it is
  // reported unchanged when the Boltzmann selector is asked for.
  in.tau = 0.3;
  in.boltzmann = true;
  EXPECT_DOUBLE_EQ(run_selection(in).tau, 0.3);
}

// The variable sets the rescue share to 0 for the whole test, yet the first run still returns the
// fragment. The share that counts is the one in the inputs.
TEST(SelectionDriver, SharesComeFromTheInputsNotTheEnvironment) {
  ScopedEnv frac{{"VORNASK_OP_RESCUE_BUDGET_FRACTION", testing::env_value("0")}};
  auto only = frag("a.py", 1, 2, 10);
  std::vector<Fragment> fragments{only};
  ScoreMap rel{{only.id, 0.2}};
  SelectionInputs in;
  in.fragments = &fragments;
  in.relevance = &rel;
  in.budget = 1000;
  EXPECT_EQ(ids_of(run_selection(in).fragments), (std::vector<std::string>{"a.py:1-2"}));
  // The same inputs with the share at zero give nothing, which also shows that the fragment above
  // came in through the rescue phase and not through the greedy one.
  in.rescue.budget_fraction = 0.0;
  EXPECT_TRUE(run_selection(in).fragments.empty());
}

TEST(SelectionDriver, TraceLinesInOrderEvenWhenEmpty) {
  ScopedEnv trace{{"VORNASK_TRACE_BUILDERS", testing::env_value("")}};
  ::testing::internal::CaptureStderr();
  // Default inputs have no fragments to work on, but each of the three phases still has to report
  // its line.
  run_selection(SelectionInputs{});
  auto err = ::testing::internal::GetCapturedStderr();
  // MatchesRegex compares the whole text, so an extra line on stderr, a missing phase or a
  // different order fails here. The digits stay open because timings vary between runs.
  EXPECT_THAT(err, ::testing::MatchesRegex("selection greedy: [0-9]+\\.[0-9]s\n"
                                           "selection coherence: [0-9]+\\.[0-9]s\n"
                                           "selection rescue: [0-9]+\\.[0-9]s\n"));
  // One decimal is kept: 310 ms prints as 0.3 and 40 ms as 0.0. A negative duration is held at
  // zero, so the printed form has no minus sign and still fits the pattern above.
  EXPECT_EQ(format_trace_seconds(std::chrono::milliseconds(310)), "0.3");
  EXPECT_EQ(format_trace_seconds(std::chrono::milliseconds(40)), "0.0");
  EXPECT_EQ(format_trace_seconds(-std::chrono::seconds(2)), "0.0");
}

// Names are grouped across files after lower-casing, so the neighbour's "Parse" leads to the
// definition called "parse" in c.py. The two additions cost 50 + 5 tokens of the 100 available.
TEST(Coherence, NamesMatchAfterLowerCasingAndDefinitionsWinOverSignatures) {
  auto s = frag("a.py", 1, 10, 10);
  auto neighbour = frag("b.py", 1, 3, 5, FragmentKind::FunctionSignature, "Parse");
  auto sig = frag("c.py", 1, 1, 5, FragmentKind::FunctionSignature, "parse");
  auto def = frag("c.py", 5, 30, 50, FragmentKind::Function, "parse");
  auto big_target = frag("d.py", 1, 3, 5, FragmentKind::Function, "huge");
  auto huge = frag("e.py", 1, 90, 500, FragmentKind::Function, "huge");
  auto small_target = frag("f.py", 1, 3, 5, FragmentKind::Class, "Small");
  // The order matters here: huge stands before big_target, which makes the 500-token fragment the
  // first definition of its group. Swapping the two would let the 5-token one in and change the
  // expected result.
  std::vector<Fragment> candidates{neighbour, sig, def, huge, big_target, small_target};
  // Edge numbers refer to positions in this node list, not in candidates, whose order differs: 1
  // is neighbour, 4 big_target, 5 huge and 6 small_target. Inserting a node means renumbering the
  // edges.
  auto g = testing::test_graph({s, neighbour, sig, def, big_target, huge, small_target},
                               {{0, 1, 0}, {0, 5, 0}, {0, 6, 0}, {0, 4, 1 /* structural: ignored */}});
  std::vector<Fragment> selection{s};
  add_coherence(selection, candidates, &g, nullptr, 100);
  // "Parse": the full definition (not the signature, not the neighbour itself,
  // which comes first in candidate order but is a signature); "huge": the
  // group's first definition does not fit, and the group's smaller one is not
  // tried; "small": added.
  EXPECT_EQ(ids_of(selection), (std::vector<std::string>{"a.py:1-10", "c.py:5-30", "f.py:1-3"}));

  // Coherence grows from what is already selected, so an empty selection stays empty even with a
  // graph and budget at hand.
  std::vector<Fragment> none;
  add_coherence(none, candidates, &g, nullptr, 100);
  EXPECT_TRUE(none.empty());
  // A null graph is allowed and means there are no neighbours to follow; the selection is left as
  // it was.
  std::vector<Fragment> no_graph{s};
  add_coherence(no_graph, candidates, nullptr, nullptr, 100);
  EXPECT_EQ(no_graph.size(), 1u);
}

// The helper in b.py is linked to the selection and fits the budget, so the scope alone decides.
// The first call leaves it out because b.py is neither a selected file nor in the scope.
TEST(Coherence, ScopeRestrictsToSelectedFilesOrScope) {
  auto s = frag("a.py", 1, 10, 10);
  auto t = frag("b.py", 1, 3, 5, FragmentKind::Function, "helper");
  auto g = testing::test_graph({s, t}, {{0, 1, 0}});
  PathSet scope{"x.py"};
  std::vector<Fragment> sel{s};
  add_coherence(sel, {t}, &g, &scope, 100);
  EXPECT_EQ(sel.size(), 1u);
  // The scope is passed by pointer and the selection is still the one fragment, so the second call
  // differs from the first in this entry alone.
  scope.insert("b.py");
  add_coherence(sel, {t}, &g, &scope, 100);
  EXPECT_EQ(sel.size(), 2u);
}

// Holds the three inputs of rescue_phase together, so that each case can start from a fresh set.
struct RescueFixture {
  std::vector<Fragment> fragments;
  ScoreMap relevance;
  FragmentIdSet changed;
};

// Ten files with one fragment each, scores 1.0, 0.9, ..., 0.1, plus a changed file.
RescueFixture ten_files() {
  RescueFixture fx;
  for (int i = 0; i < 10; ++i) {
    auto f = frag("f" + std::to_string(i) + ".py", 1, 5, 10);
    // Scores fall with the index, so the expected lists in descending score order are also in file
    // order.
    fx.relevance[f.id] = 1.0 - 0.1 * i;
    fx.fragments.push_back(f);
  }
  auto c = frag("changed.py", 1, 5, 10);
  // Higher than the scores of all ten files on purpose. If changed fragments entered the
  // percentile, a percentile of 1.0 would put the threshold at 5.0 and f0.py, at 1.0, would no
  // longer be rescued.
  fx.relevance[c.id] = 5.0;
  fx.changed.insert(c.id);
  fx.fragments.push_back(c);
  return fx;
}

TEST(Rescue, ThresholdFromThePercentile) {
  struct Case {
    double percentile;
    std::vector<std::string> added;  // with budget room for all
  } cases[] = {
      // (1 - 0.8) x 10 is just under 2 in f64: i = 1, the second highest score.
      {RescueParams{}.min_score_percentile, {"f0.py:1-5", "f1.py:1-5"}},
      {1.0, {"f0.py:1-5"}},
      {0.0, {"f0.py:1-5", "f1.py:1-5", "f2.py:1-5", "f3.py:1-5", "f4.py:1-5", "f5.py:1-5", "f6.py:1-5",
             "f7.py:1-5", "f8.py:1-5", "f9.py:1-5"}},
  };
  for (const auto& c : cases) {
    auto fx = ten_files();
    std::vector<Fragment> sel;
    // The full share of 1000 tokens leaves room for all ten fragments at 10 tokens each, so the
    // threshold alone decides how many are added.
    rescue_phase(sel, fx.fragments, fx.changed, fx.relevance, nullptr, 1000,
                 RescueParams{.budget_fraction = 1.0, .min_score_percentile = c.percentile});
    EXPECT_EQ(ids_of(sel), c.added) << c.percentile;
  }
}

// A single score is its own threshold whatever the percentile, so the fragment qualifies and the
// budget has the last word: 10 tokens fit into 50, but not into a share of zero.
TEST(Rescue, OneScoreAndNothingWithoutBudget) {
  auto only = frag("a.py", 1, 2, 10);
  ScoreMap rel{{only.id, 0.2}};
  std::vector<Fragment> sel;
  rescue_phase(sel, {only}, {}, rel, nullptr, 1000);  // 5% of 1000 = 50 tokens
  EXPECT_EQ(ids_of(sel), (std::vector<std::string>{"a.py:1-2"}));

  std::vector<Fragment> none;
  rescue_phase(none, {only}, {}, rel, nullptr, 1000, RescueParams{.budget_fraction = 0.0});
  EXPECT_TRUE(none.empty());
}

// Percentile 0 lets every score through, so the exclusions are what is left to decide. The second
// fragment of c.py is refused because its file has a changed one, and that of s.py because its
// file is already selected, although neither is itself changed or selected.
TEST(Rescue, NeverChangedOrCoveredFilesAndOnePerFile) {
  auto changed = frag("c.py", 1, 5, 10);
  auto changed_neighbour = frag("c.py", 10, 20, 10);
  auto covered = frag("s.py", 1, 5, 10);
  auto covered_other = frag("s.py", 10, 20, 10);
  auto new_a = frag("n.py", 1, 5, 10);
  auto new_b = frag("n.py", 10, 20, 10);
  // For n.py the later fragment has the higher score, 0.9 against 0.5, so taking the first one in
  // candidate order would give the wrong result.
  ScoreMap rel{{changed.id, 1}, {changed_neighbour.id, 1}, {covered_other.id, 1}, {new_a.id, 0.5}, {new_b.id, 0.9}};
  std::vector<Fragment> sel{covered};
  rescue_phase(sel, {changed, changed_neighbour, covered, covered_other, new_a, new_b}, {changed.id}, rel,
               nullptr, 1000, RescueParams{.budget_fraction = 1.0, .min_score_percentile = 0.0});
  EXPECT_EQ(ids_of(sel), (std::vector<std::string>{"s.py:1-5", "n.py:10-20"}));
}

TEST(Rescue, SignatureTakesTheScoreOfItsFullerFragment) {
  auto full = frag("a.py", 10, 40, 500);  // too large for the rescue budget
  auto sig = frag("a.py", 10, 10, 5, FragmentKind::FunctionSignature);
  auto other = frag("b.py", 1, 5, 10);
  // The signature has no score of its own here. The oversized fragment still has to count for the
  // threshold: without its 0.9 the highest score would be 0.5, and b.py would qualify.
  ScoreMap rel{{full.id, 0.9}, {other.id, 0.5}};
  std::vector<Fragment> sel;
  rescue_phase(sel, {full, sig, other}, {}, rel, nullptr, 100,
               RescueParams{.budget_fraction = 1.0, .min_score_percentile = 1.0});
  // Threshold 0.9 (percentile 1): only the signature qualifies, through its full fragment.
  EXPECT_EQ(ids_of(sel), (std::vector<std::string>{"a.py:10-10"}));
}

// ---- Boltzmann ---------------------------------------------------------------------

TEST(Boltzmann, ChangedFirstCheapestThenByWeight) {
  auto c_big = frag("c.py", 1, 10, 80);
  auto c_small = frag("c.py", 20, 30, 15);
  auto c_mid = frag("d.py", 1, 10, 30);
  auto w_big = frag("e.py", 1, 10, 60);
  auto w_small = frag("f.py", 1, 10, 10);
  std::vector<Fragment> cands{c_big, c_small, c_mid, w_big, w_small};
  FragmentIdSet changed{c_big.id, c_small.id, c_mid.id};

  // Without relevance only changed fragments go in, cheapest first, as far as they fit.
  ScoreMap empty;
  // Of 60 tokens, 15 and 30 are spent and the 80-token fragment cannot follow. The 10-token
  // w_small would fit into the 15 left, but it has no relevance and is not changed, so it stays
  // out.
  auto only_changed = boltzmann_evaluate(BoltzmannInputs{&cands, &changed, &empty, 60}, 0.001);
  EXPECT_EQ(ids_of(only_changed.fragments), (std::vector<std::string>{"c.py:20-30", "d.py:1-10"}));
  EXPECT_EQ(only_changed.tokens_used, 45u);
  EXPECT_EQ(only_changed.greedy_iters, 2u);

  // With scores present the changed fragments still go first and use 45 tokens. Of the 15 left,
  // w_big needs 60 and is passed over without ending the fill, and w_small takes 10.
  ScoreMap rel{{w_big.id, 1.0}, {w_small.id, 0.5}};
  auto r = boltzmann_evaluate(BoltzmannInputs{&cands, &changed, &rel, 60}, 0.001);
  // The 60-token candidate weighs more but does not fit; the smaller one still does.
  EXPECT_EQ(ids_of(r.fragments), (std::vector<std::string>{"c.py:20-30", "d.py:1-10", "f.py:1-10"}));
  // This selector fills neither the core ids nor the certificate, so callers see them empty and
  // zero.
  EXPECT_TRUE(r.core_ids.empty());
  EXPECT_EQ(r.stopping_certificate, 0.0);

  // With no candidates the result is empty even though the changed ids and scores name fragments;
  // those alone do not bring anything in.
  std::vector<Fragment> none;
  EXPECT_TRUE(boltzmann_select(BoltzmannInputs{&none, &changed, &rel, 100}).fragments.empty());
}

TEST(Boltzmann, OverlapsKeepTheFirstInPhaseOrder) {
  auto a = frag("a.py", 10, 20, 10);
  auto b = frag("a.py", 15, 30, 10);
  auto c = frag("a.py", 20, 25, 10);  // starts on a's last line: no overlap with a
  ScoreMap rel{{a.id, 0.9}, {b.id, 0.8}, {c.id, 0.7}};
  // Given in reverse, so the result has to come from the weights and not from the order of the
  // candidates. With equal token counts the weights rank as the scores do.
  std::vector<Fragment> cands{c, b, a};
  auto r = boltzmann_evaluate(BoltzmannInputs{&cands, nullptr, &rel, 1000}, 0.01);
  // The middle fragment overlaps the first and is dropped. A dropped fragment must not block
  // others: it also overlaps the third, which still goes in.
  EXPECT_EQ(ids_of(r.fragments), (std::vector<std::string>{"a.py:10-20", "a.py:20-25"}));
}

TEST(Boltzmann, CalibrationBracketsAndBisection) {
  // 950 tokens: its weight underflows to 0 at beta 1 but not at beta 1e-6.
  auto big = frag("a.py", 1, 100, 950);
  auto zero = frag("z.py", 1, 1, 0);
  // The exponential of -950 lies below the smallest positive double, near e^-745, so at beta 1 the
  // fragment has no weight left. That gives the bisection a real edge to find between its two
  // ends.
  ScoreMap rel{{big.id, 1.0}};
  std::vector<Fragment> cands{big};
  // The counts fit one look at each end of the bracket, the bisection steps and one closing
  // evaluation, hence steps + 3. An end that settles the matter early saves the remaining looks.
  struct Case {
    // Unset, negative and unreadable values all give the default of 24 steps, a leading plus is
    // accepted, and 0 is raised to one step.
    std::optional<std::string> iters;
    // The tolerance is a share of the budget, 5% when unset. For 1000 tokens the target is 1000 -
    // 50 = 950, which the 950-token fragment just reaches; for 2000 it is 1900, out of reach.
    std::optional<std::string> tolerance;
    std::uint32_t budget;
    std::uint32_t evaluations;
    double beta;  // 0: somewhere strictly inside the bracket
  } cases[] = {
      {std::nullopt, std::nullopt, 1000, 24 + 3, 0},
      {"0", std::nullopt, 1000, 1 + 3, 0},
      {"+7", std::nullopt, 1000, 7 + 3, 0},
      {"-1", std::nullopt, 1000, 24 + 3, 0},
      {"x", std::nullopt, 1000, 24 + 3, 0},
      // The fill at beta_min falls short of 2000 - 100: beta_min after one look.
      {std::nullopt, std::nullopt, 2000, 2, 1e-6},
      // Tolerance 5 is capped at 1: the target is <= 0 and beta_max wins at once.
      {std::nullopt, "5", 1000, 3, 1.0},
      // Budget 0: tol 1, target -1.
      {std::nullopt, std::nullopt, 0, 3, 1.0},
  };
  for (const auto& c : cases) {
    ScopedEnv iters{{"VORNASK_OP_BOLTZMANN_BISECT_ITERS", testing::env_value(c.iters)}};
    ScopedEnv tol{{"VORNASK_OP_BOLTZMANN_CALIBRATION_TOLERANCE", testing::env_value(c.tolerance)}};
    // Starts at a value no case accepts, so a call that leaves the output unwritten fails both the
    // exact and the bracket checks.
    double beta = -1;
    std::uint32_t evals = 0;
    auto r = boltzmann_select(BoltzmannInputs{&cands, nullptr, &rel, c.budget}, &beta, &evals);
    EXPECT_EQ(evals, c.evaluations) << c.budget << " " << (c.iters ? *c.iters : "-");
    if (c.beta > 0) {
      EXPECT_DOUBLE_EQ(beta, c.beta);
    } else {
      EXPECT_GT(beta, 1e-6);
      EXPECT_LT(beta, 1.0);
      EXPECT_EQ(ids_of(r.fragments), (std::vector<std::string>{"a.py:1-100"}));  // lo always reached the target
    }
  }
  // With a budget of 0 only changed fragments of 0 tokens are taken.
  std::vector<Fragment> with_zero{big, zero};
  FragmentIdSet changed{zero.id, big.id};
  auto r = boltzmann_select(BoltzmannInputs{&with_zero, &changed, &rel, 0});
  EXPECT_EQ(ids_of(r.fragments), (std::vector<std::string>{"z.py:1-1"}));
  // Tolerance 0 is one token: a fill of exactly 999 of 1000 reaches the target.
  ScopedEnv tol{{"VORNASK_OP_BOLTZMANN_CALIBRATION_TOLERANCE", testing::env_value("0")}};
  auto exact = frag("b.py", 1, 100, 999);
  std::vector<Fragment> one{exact};
  ScoreMap rel2{{exact.id, 1.0}};
  std::uint32_t evals = 0;
  boltzmann_select(BoltzmannInputs{&one, nullptr, &rel2, 1000}, nullptr, &evals);
  // The full 24 + 3 looks show that the target was reached: 1000 - 1 = 999. With a target of 1000
  // the fill at beta_min would fall short and the count would be 2.
  EXPECT_EQ(evals, 27u);
}

// ---- submodular core ---------------------------------------------------------------

TEST(RelevanceCap, Statistics) {
  // The cap is the median plus two sample standard deviations, with a floor of 0.01 and a value of
  // 1 when there are no scores. For 1 and 3 the median is 2 and the variance (1 + 1) / (2 - 1) =
  // 2, hence 2 + 2 x sqrt(2).
  auto a = fragment_id("a.py", 1, 2), b = fragment_id("b.py", 1, 2), c = fragment_id("c.py", 1, 2);
  EXPECT_DOUBLE_EQ(relevance_cap({}, {}, 100, {}).utility.r_cap, 1.0);
  EXPECT_DOUBLE_EQ(relevance_cap({}, {{a, 0.004}}, 100, {}).utility.r_cap, 0.01);
  EXPECT_DOUBLE_EQ(relevance_cap({}, {{a, 0.5}}, 100, {}).utility.r_cap, 0.5);
  EXPECT_DOUBLE_EQ(relevance_cap({}, {{a, 1.0}, {b, 3.0}}, 100, {}).utility.r_cap, 2.0 + 2.0 * std::sqrt(2.0));
  // The median of more scores, odd and even in number, given out of order.
  std::vector<FragmentId> ids;
  // The start line is what tells these ids apart, as all six share one path. The scores 1 to 5
  // have variance 10 / 4 = 2.5, and 1 to 6 have 17.5 / 5 = 3.5 around a median of 3.5.
  for (std::uint32_t i = 1; i <= 6; ++i) ids.push_back(fragment_id("m.py", i, i));
  ScoreMap five{{ids[0], 5.0}, {ids[1], 1.0}, {ids[2], 4.0}, {ids[3], 2.0}, {ids[4], 3.0}};
  EXPECT_DOUBLE_EQ(relevance_cap({}, five, 100, {}).utility.r_cap, 3.0 + 2.0 * std::sqrt(2.5));
  ScoreMap six = five;
  six[ids[5]] = 6.0;
  EXPECT_DOUBLE_EQ(relevance_cap({}, six, 100, {}).utility.r_cap, 3.5 + 2.0 * std::sqrt(3.5));
  // Changed ids and non-positive scores do not enter the statistics.
  EXPECT_DOUBLE_EQ(relevance_cap({c}, {{a, 0.004}, {b, -1.0}, {c, 9.0}}, 100, {}).utility.r_cap, 0.01);
  // The returned state is also the starting point for selection: it carries the whole budget as
  // remaining, and the parent directory of each changed path rather than the path itself.
  auto st = relevance_cap({fragment_id("src/x/y.py", 1, 2), fragment_id("top.py", 1, 1)}, {}, 77, {});
  EXPECT_EQ(st.remaining, 77u);
  EXPECT_TRUE(st.utility.changed_dirs.contains("src/x"));
  EXPECT_TRUE(st.utility.changed_dirs.contains(""));
}

TEST(RelevanceCap, SameScoresUnderAnotherRootGiveTheSameCap) {
  // The ids' hashes, and so the map's order, change with the root; scores
  // of many magnitudes make a sum in that order round differently.
  auto scores_under = [](const std::string& root) {
    // Scores depend on i alone, so the maps hold equal values under every root. The start line
    // makes the 400 ids distinct although they share 37 file names.
    ScoreMap m;
    for (std::uint32_t i = 1; i <= 400; ++i)
      m[fragment_id(root + "/pkg/m" + std::to_string(i % 37) + ".py", i, i + 1)] = 1.0 / (i * 7.0 + 3.0) + i * 1e-3;
    return m;
  };
  const double near = relevance_cap({}, scores_under("/tmp/a/proj"), 100, {}).utility.r_cap;
  // Bits are compared because EXPECT_DOUBLE_EQ tolerates a few units in the last place, which is
  // the size of the difference that a changed order of summing can make.
  for (const char* root : {"/tmp/bb/proj", "/srv/checkouts/proj", "/home/user/work/proj"})
    EXPECT_EQ(std::bit_cast<std::uint64_t>(relevance_cap({}, scores_under(root), 100, {}).utility.r_cap),
              std::bit_cast<std::uint64_t>(near))
        << root;
}

TEST(MatchStrength, Rules) {
  auto sym_frag = [](const char* path, FragmentKind kind, const char* symbol, std::vector<std::string> idents) {
    return with_idents(frag(path, 1, 2, 10, kind, std::string(symbol)), std::move(idents));
  };
  auto need = [](const char* kind, const char* name, std::optional<std::string> path) {
    Need n;
    n.kind = kind;
    n.name = name;
    // A need without a path is not the same as one whose path differs: for a definition found by
    // its symbol, no path gives 0.5, another file gives 0.3 and the right file 1.0.
    if (path) n.path = make_shared_str(*path);
    n.weight = 1.0;
    return n;
  };
  // The table fixes the order of the rules as well as their values. An impact need matches its own
  // file at 0.15 even when the name is absent, and a mention in another file gives 0.8. A test
  // need has to find the name first; then a tests/ path or a Test_ symbol raises 0.3 to 0.6.
  struct Case {
    Need n;
    Fragment f;
    double strength;
  } cases[] = {
      {need("impact", "zzz", "a.py"), sym_frag("a.py", FragmentKind::Function, "x", {}), 0.15},
      {need("definition", "parse", "a.py"), sym_frag("a.py", FragmentKind::Function, "Parse", {}), 1.0},
      {need("definition", "parse", std::nullopt), sym_frag("a.py", FragmentKind::Function, "PARSE", {}), 0.5},
      {need("definition", "parse", "b.py"), sym_frag("a.py", FragmentKind::Function, "parse", {}), 0.3},
      {need("definition", "parse", "a.py"), sym_frag("a.py", FragmentKind::FunctionSignature, "parse", {}), 0.7},
      {need("test", "parse", std::nullopt), sym_frag("tests/t.py", FragmentKind::Function, "x", {"parse"}), 0.6},
      {need("test", "parse", std::nullopt), sym_frag("src/t.py", FragmentKind::Function, "Test_parse", {"parse"}), 0.6},
      {need("test", "parse", std::nullopt), sym_frag("src/t.py", FragmentKind::Function, "helper", {"parse"}), 0.3},
      {need("test", "parse", std::nullopt), sym_frag("tests/t.py", FragmentKind::Function, "x", {}), 0.0},
      {need("impact", "parse", "b.py"), sym_frag("a.py", FragmentKind::Function, "x", {"parse"}), 0.8},
      {need("background", "parse", std::nullopt), sym_frag("a.py", FragmentKind::Function, "x", {"parse"}), 0.3},
      {need("background", "parse", std::nullopt), sym_frag("a.py", FragmentKind::Function, "x", {}), 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(match_strength(c.n, c.f), c.strength) << c.n.kind << " " << c.f.id.display();
  }
  // A fragment with no symbol at all takes the lower test value, as one with an ordinary symbol
  // does; the missing symbol has to be handled before its prefix is looked at.
  auto no_symbol = with_idents(frag("src/t.py", 1, 2), {"parse"});
  EXPECT_DOUBLE_EQ(match_strength(need("test", "parse", std::nullopt), no_symbol), 0.3);
}

// The fragment has no symbol, so it meets "parse" through its identifier at the weak strength of
// 0.3, and "lex" adds nothing. Evaluating must leave the state alone: the total after the commit
// equals one gain, not two.
TEST(Utility, CoverageGainIsConcaveAndCommitsAccumulate) {
  std::vector<Need> needs{Need{"definition", "parse", std::nullopt, 1.0}, Need{"definition", "lex", std::nullopt, 2.0}};
  auto st = relevance_cap({}, {}, 100, {});  // r_cap 1
  auto f = with_idents(frag("a.py", 1, 2, 10), {"parse"});
  auto g = candidate_utility(f, needs, st.utility, false, 0.5);
  // rel = 0.2 x 0.5 = 0.1; coverage 0.3 + 0.1; bonus 0.25 x 0.5 x (1 - 0/2); structural 0.1 x 0.5.
  EXPECT_NEAR(g.need_gain, std::sqrt(0.4), 1e-12);
  EXPECT_NEAR(g.relatedness_term, 0.125, 1e-12);
  EXPECT_NEAR(g.structural_term, 0.05, 1e-12);
  commit_candidate(f, needs, st.utility, 0.5);
  EXPECT_NEAR(state_utility(st.utility), std::sqrt(0.4) + 0.175, 1e-12);
  // The same fragment again gains nothing for the need, and its bonus is gone with it.
  auto again = candidate_utility(f, needs, st.utility, false, 0.5);
  EXPECT_DOUBLE_EQ(again.need_gain, 0.0);
  EXPECT_DOUBLE_EQ(again.relatedness_term, 0.0);
  // A fragment of zero tokens gets density 0 instead of a division by zero, which keeps it at the
  // bottom of any ranking.
  EXPECT_EQ(candidate_density(frag("z.py", 1, 2, 0), needs, st.utility, 1.0), 0.0);
}

// "parse" can be reached in two ways, through the identifier and through the file a.py, while
// "emit" is reached through the file alone. Each contributes sqrt(0.15 + 0.1) = 0.5, so counting
// "parse" twice would give 1.5 instead of 1.
TEST(Utility, ANeedMetByNameAndByFileCountsOnce) {
  std::vector<Need> needs{Need{"impact", "parse", make_shared_str("a.py"), 1.0},
                          Need{"definition", "lex", std::nullopt, 1.0}, Need{"definition", "scan", std::nullopt, 1.0},
                          Need{"impact", "emit", make_shared_str("a.py"), 1.0}};
  auto st = relevance_cap({}, {}, 100, {});  // r_cap 1
  auto f = with_idents(frag("a.py", 1, 2, 10), {"parse"});
  auto g = candidate_utility(f, needs, st.utility, true, 0.5);
  // Both impact needs of the file at 0.15, plus rel 0.2 x 0.5, once each.
  EXPECT_NEAR(g.need_gain, 2 * std::sqrt(0.25), 1e-12);
  // An ASSERT, because the next lines index into the list. The updates keep the order of the
  // needs, with the two unmatched ones between them skipped.
  ASSERT_EQ(g.updates.size(), 2u);
  EXPECT_EQ(g.updates[0].key.name, "parse");
  EXPECT_EQ(g.updates[1].key.name, "emit");
}

// Takes the candidates by value so that the pointer stored in the inputs stays valid during the
// call even when the caller passes a temporary list. A null needs pointer means there are no
// needs.
CoreSelection core_of(std::vector<Fragment> cands, const ScoreMap& rel, std::uint32_t budget,
                      const FragmentIdSet& changed = {}, double tau = 0.12, const std::vector<Need>* needs = nullptr,
                      const SelectionFractions& shares = {}) {
  CoreInputs in;
  in.shares = shares;
  in.candidates = &cands;
  in.changed_ids = &changed;
  in.relevance = &rel;
  in.needs = needs;
  in.tau = tau;
  in.budget = budget;
  return select_core(in);
}

TEST(SelectCore, EmptyAndCoreFillsTheBudget) {
  auto empty = core_of({}, {}, 100);
  EXPECT_TRUE(empty.fragments.empty());
  EXPECT_EQ(empty.stopping_certificate, 0.0);

  auto c = frag("a.py", 1, 10, 100);
  auto other = with_idents(frag("b.py", 1, 10, 5), {"foo"});
  // The changed fragment uses all 100 tokens, so the greedy loop has nothing to spend and makes no
  // pop, and no unspent budget is left for a certificate to bound.
  auto r = core_of({c, other}, {{other.id, 1.0}}, 100, {c.id});
  EXPECT_EQ(ids_of(r.fragments), (std::vector<std::string>{"a.py:1-10"}));
  EXPECT_EQ(r.greedy_iters, 0u);
  EXPECT_EQ(r.stopping_certificate, 0.0);
  EXPECT_EQ(r.tokens_used, 100u);
}

TEST(SelectCore, PerFileCapDefersToTheSecondPass) {
  // f1 (200 tokens, dense) takes file a.py; f2 (100 tokens) would make it 300 > 250 and waits.
  auto f1 = with_idents(frag("a.py", 1, 50, 200), {"i1", "i2", "i3", "i4", "i5"});
  auto f2 = with_idents(frag("a.py", 60, 80, 100), {"j1"});
  auto g = with_idents(frag("b.py", 1, 20, 100), {"k1"});
  // Equal scores leave the identifiers and token counts to set the densities.
  ScoreMap rel{{f1.id, 1.0}, {f2.id, 1.0}, {g.id, 1.0}};
  auto r = core_of({f1, f2, g}, rel, 1000);
  // The deferred fragment comes last although it belongs to the first file: it waits until the
  // first pass is through, and then 200 + 100 tokens in a.py are accepted.
  EXPECT_EQ(ids_of(r.fragments), (std::vector<std::string>{"a.py:1-50", "b.py:1-20", "a.py:60-80"}));
  EXPECT_EQ(r.tokens_used, 400u);

  // A file may take the whole budget: no deferral, density order.
  auto wide =
      core_of({f1, f2, g}, rel, 1000, {}, 0.12, nullptr, SelectionFractions{.per_file_budget_fraction = 1.0});
  EXPECT_EQ(ids_of(wide.fragments), (std::vector<std::string>{"a.py:1-50", "a.py:60-80", "b.py:1-20"}));
}

TEST(SelectCore, TauStopCarriesACertificate) {
  auto strong = with_idents(frag("a.py", 1, 5, 10), {"a1", "a2", "a3", "a4"});
  auto weak = with_idents(frag("b.py", 1, 50, 400), {"b1"});
  auto weaker = with_idents(frag("c.py", 1, 80, 800), {"c1"});
  ScoreMap rel{{strong.id, 1.0}, {weak.id, 1.0}, {weaker.id, 1.0}};
  // A separate state with nothing committed, needed because the certificate refers to the density
  // that the best candidate had at the very start.
  auto fresh = relevance_cap({}, rel, 2000, {});
  double best = candidate_density(strong, {}, fresh.utility, 1.0);
  auto r = core_of({strong, weak, weaker}, rel, 2000);
  EXPECT_EQ(ids_of(r.fragments), (std::vector<std::string>{"a.py:1-5"}));
  // The bound is tau times the best density times the tokens left after the 10 that were spent:
  // what the unused budget could still have gained at the stopping threshold.
  EXPECT_NEAR(r.stopping_certificate, 0.12 * best * (2000 - 10), 1e-12);
  EXPECT_EQ(r.greedy_iters, 3u);  // the stale entry of `weak` is popped twice
}

TEST(SelectCore, TiesPopByPathAndZeroTokensNeverEnter) {
  auto b = with_idents(frag("b.py", 1, 5, 10), {"x"});
  auto a = with_idents(frag("a.py", 1, 5, 10), {"y"});
  auto zero = with_idents(frag("0.py", 1, 5, 0), {"z"});
  ScoreMap rel{{a.id, 1.0}, {b.id, 1.0}, {zero.id, 1.0}};
  // Ten tokens leave room for one fragment, so the tie decides which it is; b.py comes first in
  // the list but a.py first by path. The zero-token 0.py sorts before both and would take the
  // first pop if it were let in.
  auto r = core_of({b, zero, a}, rel, 10);
  EXPECT_EQ(ids_of(r.fragments), (std::vector<std::string>{"a.py:1-5"}));
  EXPECT_EQ(r.greedy_iters, 1u);
}

TEST(SelectCore, SignatureOnlyStandsInWhenTheFullFragmentDoesNotFit) {
  auto full = with_idents(frag("a.py", 10, 40, 100), {"alpha", "beta", "gamma"});
  auto sig = with_idents(frag("a.py", 10, 10, 5, FragmentKind::FunctionSignature), {"alpha"});
  ScoreMap rel{{full.id, 1.0}, {sig.id, 1.0}};
  // With 200 tokens the full fragment is placed and 100 are left, yet its signature is not added,
  // because those lines are already shown.
  EXPECT_EQ(ids_of(core_of({full, sig}, rel, 200).fragments), (std::vector<std::string>{"a.py:10-40"}));
  EXPECT_EQ(ids_of(core_of({full, sig}, rel, 50).fragments), (std::vector<std::string>{"a.py:10-10"}));
}

TEST(SelectCore, DeadlineShortensFillingAndTheLoop) {
  std::vector<Fragment> cands;
  ScoreMap rel;
  for (int i = 0; i < 200; ++i) {
    // Counting from 1000 keeps all names the same length, so order by path agrees with order by
    // number.
    auto f = with_idents(frag("f" + std::to_string(1000 + i) + ".py", 1, 5, 10), {"w" + std::to_string(i)});
    rel[f.id] = 1.0 + 0.001 * i;
    cands.push_back(f);
  }
  {
    // Expired before the first poll: nothing enters the heap, and the
    // single-fragment alternatives, which scan every candidate, stop too.
    ScopedEnv env{{"VORNASK_TEST_DEADLINE_EXPIRED", "1"}, {"VORNASK_TEST_DEADLINE_AFTER_POLLS", nullptr}};
    // The variables have to be set before this call reads them, and the scope below has to be
    // alive while the core runs. The enclosing block undoes both before the next part sets other
    // values.
    auto g = governor_from_env(300);
    GovernorScope scope(g);
    auto r = core_of(cands, rel, 100000);
    EXPECT_TRUE(r.fragments.empty());
    EXPECT_EQ(r.greedy_iters, 0u);
    EXPECT_EQ(g->reasons(), std::vector<LimitReason>{LimitReason::Deadline});
  }
  // Two polls allowed: filling stops at index 128, the loop at its 16th pop,
  // with budget and entries left, so the result carries a certificate.
  ScopedEnv env{{"VORNASK_TEST_DEADLINE_EXPIRED", nullptr}, {"VORNASK_TEST_DEADLINE_AFTER_POLLS", "2"}};
  auto g = governor_from_env(300);
  GovernorScope scope(g);
  // The budget is far larger than the 200 x 10 tokens on offer, so running out of tokens cannot be
  // what stops the loop.
  auto r = core_of(cands, rel, 100000);
  EXPECT_EQ(r.greedy_iters, 16u);
  EXPECT_FALSE(r.fragments.empty());
  // Pops and placements are not the same number: the pop at which the deadline is noticed places
  // nothing.
  EXPECT_LT(r.fragments.size(), 16u);
  EXPECT_GT(r.stopping_certificate, 0.0);
}

TEST(SelectCore, DeadlineInsideThePlacementKeepsWhatIsPlaced) {
  // One large changed file: its fragments all meet the file's impact needs.
  std::vector<Fragment> cands;
  std::vector<Need> needs;
  FragmentIdSet changed;
  for (int i = 0; i < 200; ++i) {
    // The ranges leave gaps, 1-5, 11-15, 21-25 and so on, so no changed fragment covers or
    // overlaps another and all 200 can be placed.
    auto f = with_idents(frag("big.py", 10 * i + 1, 10 * i + 5, 10), {"n" + std::to_string(i)});
    changed.insert(f.id);
    cands.push_back(f);
    needs.push_back(Need{"impact", "n" + std::to_string(i), make_shared_str("big.py"), 1.0});
  }
  // Mentions "n7", which one of the needs asks for, so the run without a deadline picks it after
  // the changed ones. That makes its absence in the later run meaningful.
  auto other = with_idents(frag("other.py", 1, 5, 10), {"n7"});
  cands.push_back(other);
  ScoreMap rel{{other.id, 1.0}};
  // The same inputs without the deadline give 200 changed fragments and one other, which shows
  // that budget and overlaps do not limit the run below.
  auto whole = core_of(cands, rel, 100000, changed, 0.12, &needs);
  EXPECT_EQ(whole.fragments.size(), 201u);

  ScopedEnv env{{"VORNASK_TEST_DEADLINE_EXPIRED", nullptr}, {"VORNASK_TEST_DEADLINE_AFTER_POLLS", "3"}};
  auto g = governor_from_env(300);
  GovernorScope scope(g);
  auto r = core_of(cands, rel, 100000, changed, 0.12, &needs);
  EXPECT_EQ(g->reasons(), std::vector<LimitReason>{LimitReason::Deadline});
  // Some changed fragments are placed, not all, and nothing comes after them.
  EXPECT_FALSE(r.fragments.empty());
  EXPECT_LT(r.fragments.size(), 200u);
  for (const auto& f : r.fragments) EXPECT_TRUE(changed.contains(f.id)) << f.id.display();
  // No pop at all: once the deadline has struck during placement, the greedy phase is not entered.
  EXPECT_EQ(r.greedy_iters, 0u);
}

// ---- placement of the changed fragments -------------------------------------------

std::string numbered_lines(int n) {
  std::string s;
  // Each line ends in a newline, the last one included, so n lines hold exactly n newlines.
  for (int i = 1; i <= n; ++i) s += "line number " + std::to_string(i) + " of the change\n";
  return s;
}

// The two parts answer different questions: state holds what is shown, and handled the changed ids
// that were dealt with. An id can be handled without being selected, when an excerpt, a signature
// or a larger fragment stands for it.
struct Placed {
  SelectionState state;
  FragmentIdSet handled;
};

Placed place(const std::vector<Fragment>& core, std::uint32_t budget, const ExcerptMap& excerpts = {},
             const ExcerptMap& substitutes = {}, const ScoreMap& weights = {}, const TierMap& tiers = {},
             const SelectionFractions& shares = {}) {
  Placed p{relevance_cap({}, {}, budget, {}), {}};
  // The fields are filled by position, and substitutes come before excerpts here, the reverse of
  // this function's parameters. Both have the same type, so swapping them would compile and
  // silently change the results.
  PlacementInputs in{&core, nullptr, nullptr, budget, &substitutes, &excerpts, &tiers, &weights, shares};
  p.handled = place_core_fragments(in, p.state);
  return p;
}

// The limit is half of the fragment's 300 lines: 40 lines are under 150 and are shown in its
// place, 160 are over it and the whole fragment is shown. The excerpt's id goes into stand_in_ids,
// the original's into handled.
TEST(Placement, ExcerptShownOnlyWhenAtMostHalfTheLines) {
  auto k = frag("a.py", 1, 300, 3000);
  auto short_excerpt = frag("a.py", 100, 139, 400, FragmentKind::Excerpt);  // 40 lines
  auto long_excerpt = frag("a.py", 50, 209, 1600, FragmentKind::Excerpt);   // 160 lines
  auto p = place({k}, 10000, {{k.id, short_excerpt}});
  EXPECT_EQ(ids_of(p.state.selected), (std::vector<std::string>{"a.py:100-139"}));
  EXPECT_TRUE(p.state.stand_in_ids.contains(short_excerpt.id));
  EXPECT_TRUE(p.handled.contains(k.id));
  auto q = place({k}, 10000, {{k.id, long_excerpt}});
  EXPECT_EQ(ids_of(q.state.selected), (std::vector<std::string>{"a.py:1-300"}));
}

TEST(Placement, TruncationFloorsAndMarker) {
  auto content = numbered_lines(50);
  // The stated token count is far above both budgets, so the fragment cannot be shown whole and
  // has to be cut. The cut itself goes by the tokens of the 50 lines.
  auto k = make_fragment(FragmentSpec{"a.py", 101, 150, 100000, FragmentKind::Function, "f", content, {}});
  for (auto [budget, floor] : {std::pair{2400u, 200u}, std::pair{600u, 120u}}) {
    auto p = place({k}, budget);
    ASSERT_EQ(p.state.selected.size(), 1u) << budget;
    const auto& e = p.state.selected[0];
    // Expected cut: lines while tokens + 1 per line stay within the floor.
    std::uint32_t total = 0;
    int taken = 0;
    std::size_t pos = 0;
    std::string expect;
    // Works out the cut independently of the code under test. The first line is taken whatever it
    // costs, and the extra token per line stands for its newline.
    while (taken < 50) {
      auto nl = content.find('\n', pos);
      auto line = content.substr(pos, nl - pos);
      auto cost = estimate_tokens(line) + 1;
      if (taken > 0 && total + cost > floor) break;
      total += cost;
      expect += (taken ? "\n" : "") + line;
      ++taken;
      // Steps over the newline. The content ends in one, so the search succeeds for each of the 50
      // lines.
      pos = nl + 1;
    }
    // If all lines fitted there would be no marker, and the expected text built below would be
    // wrong.
    ASSERT_LT(taken, 50);
    expect += "\n\u2026 [" + std::to_string(50 - taken) + " more lines of this change]";
    EXPECT_EQ(*e.content, expect);
    EXPECT_EQ(e.kind, FragmentKind::Excerpt);
    EXPECT_EQ(e.symbol, std::optional<std::string>("f"));
    EXPECT_EQ(e.id.start_line(), 101u);
    // The range covers the lines kept and leaves out the marker: with 12 lines taken it would be
    // 101 to 112, and the marker would name 38 more.
    EXPECT_EQ(e.id.end_line(), 101u + taken - 1);
    // The marker counts towards the tokens although the cut did not allow for it, so the excerpt
    // may cost a little more than the floor.
    EXPECT_EQ(e.token_count, estimate_tokens(expect));
    EXPECT_TRUE(e.identifiers.contains("number"));
    EXPECT_FALSE(e.identifiers.contains("of"));  // under 3 characters
    EXPECT_TRUE(p.handled.contains(k.id));
  }
}

TEST(Placement, TruncationEdgeCases) {
  // The carriage return is dropped and the final newline is not kept, so even an excerpt holding
  // every line differs from its source text.
  auto small = make_fragment(FragmentSpec{"a.py", 1, 3, 50, FragmentKind::Function, std::nullopt, "a\r\nb\nc\n", {}});
  auto whole = truncated_excerpt(small, 1000);
  EXPECT_EQ(*whole.content, "a\nb\nc");  // no marker when every line fits
  EXPECT_EQ(whole.id.end_line(), 3u);
  std::string huge_line;
  for (int i = 0; i < 400; ++i) huge_line += "w" + std::to_string(i * 7919) + " ";
  // Makes sure the line is too large for the budget of 500 used at the end; otherwise the empty
  // result there would not follow.
  ASSERT_GT(estimate_tokens(huge_line), 500u);
  auto one = make_fragment(FragmentSpec{"a.py", 7, 8, 5000, FragmentKind::Function, std::nullopt,
                                        huge_line + "\nshort\n", {}});
  auto cut = truncated_excerpt(one, 10);
  EXPECT_EQ(*cut.content, huge_line + "\n\u2026 [1 more lines of this change]");  // the first line always
  EXPECT_EQ(cut.id.end_line(), 7u);
  // Too large for what is left: the file gets nothing in the first phase.
  auto p = place({one}, 500);
  EXPECT_TRUE(p.state.selected.empty());
}

TEST(Placement, RepresentativeByWeightThenCostThenStart) {
  auto a = frag("a.py", 1, 10, 50);
  auto b = frag("a.py", 20, 30, 40);
  auto c = frag("a.py", 40, 50, 40);
  // The heavier one is the representative.
  const SelectionFractions no_phase_two{.core_budget_fraction = 0.0};
  // The 50-token fragment wins although the others cost 40, because weight is looked at before
  // cost. The third has no weight entry.
  auto heavy = place({a, b, c}, 1000, {}, {}, {{a.id, 5.0}, {b.id, 1.0}}, {}, no_phase_two);
  EXPECT_EQ(ids_of(heavy.state.selected).front(), "a.py:1-10");
  // Equal weights: the cheaper; equal cost: the earlier start.
  auto cheap = place({a, b, c}, 1000, {}, {}, {}, {}, no_phase_two);
  EXPECT_EQ(ids_of(cheap.state.selected).front(), "a.py:20-30");
}

TEST(Placement, PhaseTwoPerFileBudgetAndCoveredFragments) {
  auto first = frag("a.py", 1, 10, 200);
  auto second = frag("a.py", 20, 30, 100);
  auto inner = frag("a.py", 3, 5, 30);
  auto other_file = frag("b.py", 1, 10, 150);
  ScoreMap weights{{first.id, 10.0}, {second.id, 5.0}, {inner.id, 1.0}, {other_file.id, 1.0}};
  std::vector<Fragment> core{first, second, inner, other_file};
  // Budget 2000: core budget 800, per-file 500. Phase 1 takes the representative
  // of a.py (the heavier of those within the floor) and b.py; phase 2 adds the
  // larger fragment, which then covers the inner one without spending tokens.
  auto p = place(core, 2000, {}, {}, weights);
  EXPECT_EQ(ids_of(p.state.selected), (std::vector<std::string>{"a.py:20-30", "b.py:1-10", "a.py:1-10"}));
  EXPECT_TRUE(p.handled.contains(inner.id));
  // The three placed fragments cost 100 + 150 + 200 = 450. The inner one is marked as handled but
  // adds nothing to the sum.
  EXPECT_EQ(p.state.remaining, 2000u - 450u);
  // Budget 1000: core budget 400, per-file 250. The large fragment misses the
  // core budget in phase 2; the strict pass sets it aside (130 + 200 > 250 in
  // a.py) and the relaxed pass places it.
  auto q = place(core, 1000, {}, {}, weights);
  // Here the small fragment is placed on its own, since the large one around it is not in yet: 100
  // + 150 + 30 = 280 stays within 400, while 250 + 200 would not. It remains selected when the
  // large one follows.
  EXPECT_EQ(ids_of(q.state.selected),
            (std::vector<std::string>{"a.py:20-30", "b.py:1-10", "a.py:3-5", "a.py:1-10"}));
  EXPECT_TRUE(p.state.stand_in_ids.empty());
}

TEST(Placement, RelaxedPassPlacesAndRecordsASubstitute) {
  // Budget 1000: core budget 400, per-file 250, all spent on the representatives.
  auto k1 = frag("a.py", 1, 10, 200);
  auto k2 = frag("a.py", 20, 40, 300);
  auto sig = frag("a.py", 20, 20, 60, FragmentKind::FunctionSignature);
  auto big = frag("b.py", 1, 10, 550);
  // The two representatives cost 200 + 550 = 750 and leave 250 tokens, too few for the 300 of k2
  // but enough for the 60 of its signature.
  auto p = place({k1, k2, big}, 1000, {}, {{k2.id, sig}});
  // k2 (300) no longer fits; its signature does, but 200 + 60 passes the
  // per-file budget of a.py: the strict pass sets it aside, the relaxed one places it.
  EXPECT_EQ(ids_of(p.state.selected), (std::vector<std::string>{"a.py:1-10", "b.py:1-10", "a.py:20-20"}));
  EXPECT_TRUE(p.handled.contains(k2.id));
  // The record is kept under the signature's id, which is the one shown, while the id of the
  // fragment it replaces goes into handled.
  EXPECT_TRUE(p.state.stand_in_ids.contains(sig.id));
}

TEST(Placement, UpgradeReplacesTheTruncatedExcerpt) {
  // A state that already holds a fragment inside the changed one: the
  // truncated excerpt of phase 1 and that fragment together free enough.
  auto k = make_fragment(FragmentSpec{"a.py", 1, 60, 150, FragmentKind::Function, std::nullopt, numbered_lines(60), {}});
  auto held = frag("a.py", 30, 40, 80);
  std::vector<Fragment> core{k};
  ExcerptMap none;
  ScoreMap no_weights;
  TierMap no_tiers;
  SelectionState st = relevance_cap({}, {}, 1000, {});
  // The selected list, the interval index and the remaining tokens describe the same thing and
  // have to be kept in step by hand when a state is prepared like this.
  st.selected.push_back(held);
  insert_fragment_id(st.intervals, held.id);
  // Fewer than the 150 tokens of the changed fragment, so it cannot be placed directly. It fits
  // once the 80 tokens of the held fragment are given back.
  st.remaining = 130;
  PlacementInputs in{&core, nullptr, nullptr, 1000, &none, &none, &no_tiers, &no_weights,
                     SelectionFractions{.core_budget_fraction = 0.0}};
  auto handled = place_core_fragments(in, st);
  EXPECT_TRUE(handled.contains(k.id));
  EXPECT_EQ(ids_of(st.selected), (std::vector<std::string>{"a.py:1-60"}));
  // This comes to 60. What the excerpt cost in the first phase is fully returned when it is
  // replaced, so it does not appear in the sum.
  EXPECT_EQ(st.remaining, 130u + 80u - 150u);
  // The index has to follow the swap. If the old range stayed in it, later overlap checks would
  // count lines as shown by a fragment that is no longer selected.
  EXPECT_TRUE(interval_index_contains(st.intervals, k.id));
  EXPECT_FALSE(interval_index_contains(st.intervals, held.id));
}

}  // namespace
}  // namespace vornask
