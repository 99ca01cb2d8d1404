/*
 * Follows a scoring mode from its name to a finished run. Text becomes a mode in
 * parse_scoring_mode, op_params_for_mode joins the settings the mode's row fixes with those of the
 * environment, and make_scorer turns both into a scorer that is fed a few invented fragments. The
 * loops over SCORING_MODES take their expectations from the row in hand, so a row added to the
 * table is exercised without an edit here. Scoring runs under a governor that has to be installed
 * for the thread first and that gathers the limits of all runs sharing it.
 */
#include "rank/modes.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>

#include "run/resource.hpp"
#include "support/edge_fixtures.hpp"
#include "support/scoped_env.hpp"

namespace vornask {
namespace {

// The names a caller may give, joined as the parse error lists them.
std::string modes_joined() {
  std::string out;
  // The separator goes in front of a name once something stands before it, so there is none at
  // either end and an empty table gives an empty string.
  for (const ScoringModeRow& row : SCORING_MODES) out += (out.empty() ? "" : "|") + std::string(row.name);
  return out;
}

// Case is folded but nothing is trimmed: " ego" and "ego " are as unknown as "Fast". A failed
// parse quotes the lowered text, so "PPR2" is reported as 'ppr2', followed by the names in table
// order.
TEST(ParseScoringMode, AcceptsAnyCaseRejectsEverythingElse) {
  struct Case {
    std::string_view text;
    std::optional<ScoringMode> mode;
  };
  const Case cases[] = {
      {"ego", scoring_mode_named("ego")},  {"EGO", scoring_mode_named("ego")},   {"Ego", scoring_mode_named("ego")},
      {"PIT", scoring_mode_named("pit")},  {"ppr", scoring_mode_named("ppr")},   {"Bm25", scoring_mode_named("bm25")},
      {"rrf", scoring_mode_named("rrf")},  {"Fast", std::nullopt},               {"PPR2", std::nullopt},
      {" ego", std::nullopt},              {"ego ", std::nullopt},               {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_scoring_mode(c.text);
    if (c.mode) {
      // Fatal, because the next line dereferences the result.
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.mode) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      std::string lowered(c.text);
      // The cast to unsigned char is needed since std::tolower is undefined for negative values
      // other than EOF, which a plain char may hold.
      for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(r.error(), "unknown scoring_mode '" + lowered + "': expected one of " + modes_joined());
    }
  }
  // Only the beginning is compared: rows may be added after "pit", but these five must stay first
  // and in this order, as their codes are their places.
  EXPECT_TRUE(modes_joined().starts_with("ppr|ego|bm25|rrf|pit"));
}

// The documented modes keep their codes and parameters; every row, these and
// any other, is found by its name in any case, has its place as its code, and
// fixes what its row fixes over the environment while the rest is read from it.
TEST(ModeTable, CodesNamesAndFixedParameters) {
  // 4 and 9 differ from the 1 and 0 that rows fix, so each value read back tells whether it came
  // from the environment or from the row.
  testing::ScopedEnv env{{"VORNASK_OP_GRAPH_DEPTH", "4"}, {"VORNASK_BM25_DISCOVERY_TOP_K", "9"}};
  struct Case {
    std::string_view name;
    std::uint8_t code;
    std::uint64_t graph_depth;
    std::uint64_t discovery_top_k;
  };
  // "ppr" fixes the depth at 1 and lets 9 through, "bm25" fixes both at 1 and 0, and "ego" fixes
  // neither, which leaves 4 and 9.
  const Case cases[] = {
      {"ppr", 0, 1, 9}, {"ego", 1, 4, 9}, {"bm25", 2, 1, 0}, {"rrf", 3, 4, 9}, {"pit", 4, 4, 9},
  };
  for (const auto& c : cases) {
    auto mode = parse_scoring_mode(c.name);
    ASSERT_TRUE(mode.has_value()) << c.name;
    EXPECT_EQ(mode->code, c.code) << c.name;
    ScoringParams p = op_params_for_mode(*mode);
    EXPECT_EQ(p.graph_depth, c.graph_depth) << c.name;
    EXPECT_EQ(p.bm25_discovery_top_k, c.discovery_top_k) << c.name;
  }
  for (std::size_t i = 0; i < SCORING_MODES.size(); ++i) {
    const ScoringModeRow& row = SCORING_MODES[i];
    std::string upper(row.name);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto mode = parse_scoring_mode(upper);
    ASSERT_TRUE(mode.has_value()) << row.name;
    // A mode's code doubles as its index in the table, so inserting or moving a row changes the
    // codes of the rows behind it.
    EXPECT_EQ(mode->code, i) << row.name;
    EXPECT_EQ(scoring_mode_name(*mode), row.name);
    ScoringParams p = op_params_for_mode(*mode);
    EXPECT_EQ(p.mode, *mode) << row.name;
    // The fallbacks 4 and 9 here and below repeat the environment set at the top and must change
    // with it. A row that fixes 0 still counts as fixing a value, since value_or replaces only an
    // absent one.
    EXPECT_EQ(p.graph_depth, row.fixed.graph_depth.value_or(4)) << row.name;
    EXPECT_EQ(p.bm25_discovery_top_k, row.fixed.bm25_discovery_top_k.value_or(9)) << row.name;
  }
  EXPECT_EQ(scoring_mode_name(kDefaultScoringMode), "ego");

  // Codes run from 0 to size - 1, so the size is the first code without a row. This holds while
  // the table has fewer than 256 rows, as the code is a single byte.
  const ScoringMode outside{static_cast<std::uint8_t>(SCORING_MODES.size())};
  EXPECT_THROW(scoring_mode_name(outside), std::logic_error);
  EXPECT_THROW(make_scorer(outside, op_params_for_mode(kDefaultScoringMode)), std::logic_error);
}

TEST(Scorers, EveryModeAnswersOverATinyRun) {
  using testing::make_fragment;
  std::vector<Fragment> fr{
      make_fragment("/nowhere/src/app.py", 1, 30, "class App:\n  def run(self): helper_call()", FragmentKind::Class, 40),
      make_fragment("/nowhere/src/app.py", 5, 9, "def run(self): helper_call()", FragmentKind::Function, 12),
      make_fragment("/nowhere/src/util.py", 1, 9, "def helper_call(): return 1", FragmentKind::Function, 12)};
  FragmentIdSet seeds{fr[1].id};
  std::vector<ChangedHunk> hunks{ChangedHunk{make_shared_str("/nowhere/src/app.py"), 6, 1, 6, 1}};
  SeedWeights weights = changed_line_weights(hunks, seeds, fr, false);
  auto gov = new_resource_governor(ResourceLimits{}, UNLIMITED);
  // The previous handle is kept and put back by hand on the last line. The loop uses only EXPECT
  // checks, which do not return, so a failed one still reaches that line; an ASSERT would skip it.
  GovernorHandle saved = enter_governor_scope(gov);
  std::string root = "/nowhere";
  ScoringInputs in{fr, seeds, hunks, root, weights, gov};
  for (const ScoringModeRow& row : SCORING_MODES) {
    const ScoringMode mode = *parse_scoring_mode(row.name);
    auto scorer = make_scorer(mode, op_params_for_mode(mode));
    ScoredRun run = scorer->score(in);
    EXPECT_TRUE(run.scores.contains(fr[1].id)) << row.name;
    EXPECT_FALSE(run.candidates.empty()) << row.name;
    // A mode that needs no graph leaves the forward pointer null instead of giving an empty graph,
    // so readers have to test it first.
    if (!row.uses_graph) {
      EXPECT_FALSE(run.graph.forward) << row.name;
    } else {
      EXPECT_TRUE(run.graph.forward) << row.name;
      // Fragments are counted whether or not they are seeds: one seed, three nodes.
      EXPECT_EQ(run.graph.fragment_count, 3u);
    }
  }
  set_thread_resource_context(saved);
}

// A caller that reads only the graph gets, in every mode, the graph, the
// admission and the recorded limits a scored run gets.
TEST(Scorers, AGraphOnlyRunKeepsTheGraphAndLimitsOfEveryMode) {
  using testing::make_fragment;
  std::vector<Fragment> fr{
      make_fragment("/nowhere/src/app.py", 1, 30, "class App:\n  def run(self): helper_call()", FragmentKind::Class, 40),
      make_fragment("/nowhere/src/app.py", 5, 9, "def run(self): helper_call()", FragmentKind::Function, 12),
      make_fragment("/nowhere/src/util.py", 1, 9, "def helper_call(): return 1", FragmentKind::Function, 12),
      make_fragment("/nowhere/src/cli.py", 1, 9, "def main(): App().run()", FragmentKind::Function, 12)};
  FragmentIdSet seeds{fr[1].id};
  std::vector<ChangedHunk> hunks{ChangedHunk{make_shared_str("/nowhere/src/app.py"), 6, 1, 6, 1}};
  SeedWeights weights = changed_line_weights(hunks, seeds, fr, false);
  std::string root = "/nowhere";
  for (const ScoringModeRow& row : SCORING_MODES) {
    const ScoringMode mode = *parse_scoring_mode(row.name);
    // Each call gets its own governor, so limits recorded by the scored run cannot show up in the
    // graph-only one. The reasons are taken before the scope ends, and the scope also closes if
    // scoring throws.
    auto run_with = [&](bool scores_read) {
      auto gov = new_resource_governor(ResourceLimits{}, UNLIMITED);
      GovernorScope scope(gov);
      ScoringInputs in{fr, seeds, hunks, root, weights, gov, scores_read};
      ScoredRun run = make_scorer(mode, op_params_for_mode(mode))->score(in);
      return std::pair{std::move(run), gov->reasons()};
    };
    auto [scored, scored_limits] = run_with(true);
    auto [graph_only, graph_only_limits] = run_with(false);
    EXPECT_EQ(graph_only_limits, scored_limits) << row.name;
    EXPECT_EQ(graph_only.admission.strong_admitted, scored.admission.strong_admitted) << row.name;
    EXPECT_EQ(graph_only.admission.weighted_admitted, scored.admission.weighted_admitted) << row.name;
    // Both runs must agree on having a graph before anything is dereferenced; after that, testing
    // one side for null covers the other.
    ASSERT_EQ(static_cast<bool>(graph_only.graph.forward), static_cast<bool>(scored.graph.forward)) << row.name;
    if (!scored.graph.forward) continue;
    // Without this, two graphs with no edges would match and the comparisons below would prove
    // nothing.
    EXPECT_GT(scored.graph.edge_count(), 0u) << row.name;
    EXPECT_EQ(*graph_only.graph.nodes, *scored.graph.nodes) << row.name;
    EXPECT_EQ(graph_only.graph.forward->offsets, scored.graph.forward->offsets) << row.name;
    const auto& a = graph_only.graph.forward->targets;
    const auto& b = scored.graph.forward->targets;
    const auto& wa = graph_only.graph.forward->weights;
    const auto& wb = scored.graph.forward->weights;
    // The loop indexes both sides by one k, so unequal lengths have to end the test here. Weights
    // are compared exactly, with no tolerance.
    ASSERT_EQ(a.size(), b.size()) << row.name;
    for (std::size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(a[k], b[k]) << row.name << " entry " << k;
      EXPECT_EQ(wa[k], wb[k]) << row.name << " entry " << k;
    }
  }
}

// The same tiny run past its deadline: no mode builds edges or hands the
// selection a candidate, and the changed lines weigh nothing, so a run that
// overran its parse ends at once, as "deadline". With time left the same
// inputs give edges, candidates and weights.
TEST(Scorers, EveryModeStopsAtThePassedDeadline) {
  using testing::make_fragment;
  std::vector<Fragment> fr{
      make_fragment("/nowhere/src/app.py", 1, 30, "class App:\n  def run(self): helper_call()", FragmentKind::Class, 40),
      make_fragment("/nowhere/src/app.py", 5, 9, "def run(self): helper_call()", FragmentKind::Function, 12),
      make_fragment("/nowhere/src/util.py", 1, 9, "def helper_call(): return 1", FragmentKind::Function, 12)};
  FragmentIdSet seeds{fr[1].id};
  std::vector<ChangedHunk> hunks{ChangedHunk{make_shared_str("/nowhere/src/app.py"), 6, 1, 6, 1}};
  std::string root = "/nowhere";
  // The first pass has the deadline expired, the second does not, and each check compares with
  // expired != nullptr to cover both. The list type is spelled out because it cannot be deduced
  // from a string literal and nullptr together.
  for (const char* expired : std::initializer_list<const char*>{"1", nullptr}) {
    testing::ScopedEnv env{{"VORNASK_TEST_DEADLINE_EXPIRED", expired}, {"VORNASK_TEST_DEADLINE_AFTER_POLLS", nullptr}};
    // Made after the variables are set and installed before the weights are computed, so the
    // weights meet the deadline too.
    auto gov = governor_from_env(300);
    GovernorScope scope(gov);
    SeedWeights weights = changed_line_weights(hunks, seeds, fr, false);
    EXPECT_EQ(weights.empty(), expired != nullptr);
    ScoringInputs in{fr, seeds, hunks, root, weights, gov};
    for (const ScoringModeRow& row : SCORING_MODES) {
      const ScoringMode mode = *parse_scoring_mode(row.name);
      ScoredRun run = make_scorer(mode, op_params_for_mode(mode))->score(in);
      EXPECT_EQ(run.candidates.empty(), expired != nullptr) << row.name;
      if (row.uses_graph) {
        EXPECT_EQ(run.graph.edge_count() == 0, expired != nullptr) << row.name;
      }
    }
    // One governor serves all modes of a pass, so this is asked once, after the loop.
    EXPECT_EQ(gov->has_reason(LimitReason::Deadline), expired != nullptr);
  }
}

}  // namespace
}  // namespace vornask
