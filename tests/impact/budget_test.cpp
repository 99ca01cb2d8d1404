#include "impact/budget.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "impact/markdown.hpp"
#include "impact/report_fixtures.hpp"
#include "lang/tokens.hpp"

namespace vornask {
namespace {

using testing::base_report;
using testing::caller;
using testing::definition;
using testing::numbered;

// An estimator that is over budget until `fits` says the report is small
// enough, counting how often it was asked.
struct Scripted {
  std::function<bool(const ImpactReport&)> fits;
  int calls = 0;
  ImpactEstimator estimator() {
    return [this](const ImpactReport& r) {
      ++calls;
      return fits(r) ? 0u : 1000u;
    };
  }
};

TEST(ImpactBudget, UnderBudgetOnlyStoresTheBudgetAndRecomputesEmpty) {
  ImpactReport r = base_report();
  r.changed_files = numbered("f", 30);
  r.empty = false;  // nothing in the report makes it non-empty
  Scripted s{[](const ImpactReport&) { return true; }};
  fit_impact_to_budget(r, 500, s.estimator());
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(r.budget, 500u);
  EXPECT_EQ(r.changed_files.size(), 30u);
  EXPECT_EQ(r.changed_files_omitted, 0u);
  EXPECT_TRUE(r.empty);
}

TEST(ImpactBudget, OneIterationCutsBothFileListsTo24) {
  ImpactReport r = base_report();
  r.changed_files = numbered("c", 30);
  r.untracked_files = numbered("u", 30);
  Scripted s{[](const ImpactReport& x) { return x.changed_files.size() <= 24; }};
  fit_impact_to_budget(r, 10, s.estimator());
  EXPECT_EQ(s.calls, 2);
  EXPECT_EQ(r.changed_files, numbered("c", 24));
  EXPECT_EQ(r.untracked_files, numbered("u", 24));
  EXPECT_EQ(r.changed_files_omitted, 6u);
  EXPECT_EQ(r.untracked_files_omitted, 6u);
}

TEST(ImpactBudget, CoarseTailsGoOneListPerIteration) {
  ImpactReport r = base_report();
  r.layout_only = numbered("l", 10);
  r.unanalysed_files.resize(9);
  r.contracts = {Contract{"a.py", std::nullopt, "schema"}};
  Scripted s{[](const ImpactReport& x) { return x.unanalysed_files.size() <= 6; }};
  fit_impact_to_budget(r, 10, s.estimator());
  EXPECT_EQ(s.calls, 3);
  EXPECT_EQ(r.layout_only.size(), 8u);
  EXPECT_EQ(r.layout_only_omitted, 2u);
  EXPECT_EQ(r.unanalysed_files_omitted, 3u);
  EXPECT_EQ(r.contracts.size(), 1u);  // never reached
}

TEST(ImpactBudget, CandidatesGoFirstFromTheFirstDefinitionLastFirst) {
  ImpactReport r = base_report();
  r.changed = {definition("a.py", "f", "1-2",
                          {caller("x.py", "1-1", 0.9), caller("x.py", "2-2", 0.8, CallerEvidence::Candidate),
                           caller("x.py", "3-3", 0.7, CallerEvidence::Candidate)}),
               definition("b.py", "g", "1-2", {caller("y.py", "1-1", 0.1, CallerEvidence::Candidate)})};
  r.contracts = {Contract{"a.py", "f", "public_api"}};
  r.stale_references = {StaleReference{"d.md", "old.py", "deleted", 1}};
  const ImpactReport before = r;
  int steps = 0;
  fit_impact_to_budget(r, 10, [&](const ImpactReport&) -> std::uint32_t {
    ++steps;
    return steps > 3 ? 0 : 1000;  // three removals
  });
  ASSERT_EQ(r.changed.size(), 2u);
  ASSERT_EQ(r.changed[0].callers.size(), 1u);
  EXPECT_EQ(r.changed[0].callers[0].lines, "1-1");
  EXPECT_TRUE(r.changed[1].callers.empty());
  EXPECT_EQ(r.truncated, 3u);
  EXPECT_EQ(r.candidates_omitted, 3u);
  EXPECT_EQ(r.contracts.size(), 1u);
  EXPECT_EQ(r.stale_references.size(), 1u);

  // The first removal takes the last candidate of the first definition.
  ImpactReport once = before;
  int n = 0;
  fit_impact_to_budget(once, 10, [&](const ImpactReport&) -> std::uint32_t { return n++ ? 0 : 1000; });
  ASSERT_EQ(once.changed[0].callers.size(), 2u);
  EXPECT_EQ(once.changed[0].callers[1].lines, "2-2");
  EXPECT_EQ(once.changed[1].callers.size(), 1u);
}

TEST(ImpactBudget, OrderOfSingleRemovals) {
  ImpactReport r = base_report();
  r.contracts = {Contract{"a.py", "f", "public_api"}, Contract{"b.py", "g", "public_api"}};
  r.stale_references = {StaleReference{"d.md", "old.py", "deleted", 1}};
  r.changed = {definition("a.py", "f", "1-2", {caller("x.py", "1-1", 0.5), caller("x.py", "2-2", 0.4)}),
               definition("c.py", "e", "1-2"), definition("d.py", "h", "1-2")};
  r.changed[2].compatible_callers = 2;  // not empty: its count stays
  std::vector<std::string> seen;
  fit_impact_to_budget(r, 10, [&](const ImpactReport& x) -> std::uint32_t {
    seen.push_back(std::to_string(x.contracts.size()) + "/" + std::to_string(x.stale_references.size()) + "/" +
                   std::to_string(x.changed.size()) + "/" + std::to_string(x.changed[0].callers.size()));
    return 1000;
  });
  // Contracts from the end, the stale reference, the empty definition, then
  // the weakest caller, then the definition left with one caller.
  EXPECT_EQ(seen, (std::vector<std::string>{"2/1/3/2", "1/1/3/2", "0/1/3/2", "0/0/3/2", "0/0/2/2", "0/0/2/1",
                                            "0/0/1/0"}))
      << "the last estimate: nothing more may go";
  EXPECT_EQ(r.contracts_omitted, 2u);
  EXPECT_EQ(r.stale_references_omitted, 1u);
  EXPECT_EQ(r.definitions_omitted, 2u);
  EXPECT_EQ(r.truncated, 2u);
  EXPECT_EQ(r.untested_omitted, 2u);
  ASSERT_EQ(r.changed.size(), 1u);
  EXPECT_EQ(r.changed[0].path, "d.py");
  EXPECT_FALSE(r.empty);  // truncated and omitted contracts count
}

TEST(ImpactBudget, WeakestLastCallerInTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<double> last_weights;
    std::size_t trimmed;
  };
  const Case cases[] = {
      {"smallest weight", {0.5, 0.2, 0.3}, 1},
      {"earliest on ties", {0.2, 0.2, 0.3}, 0},
      {"a positive NaN is above every number", {nan, 0.9, 0.95}, 1},
      {"a negative NaN is below every number", {0.1, -nan, 0.0}, 1},
      {"negative zero is below positive zero", {0.0, -0.0, 0.0}, 1},
  };
  for (const auto& c : cases) {
    ImpactReport r = base_report();
    for (double w : c.last_weights)
      r.changed.push_back(definition("a.py", "f", "1-2", {caller("x.py", "1-1", 2.0), caller("x.py", "2-2", w)}));
    int n = 0;
    fit_impact_to_budget(r, 10, [&](const ImpactReport&) -> std::uint32_t { return n++ ? 0 : 1000; });
    for (std::size_t i = 0; i < r.changed.size(); ++i)
      EXPECT_EQ(r.changed[i].callers.size(), i == c.trimmed ? 1u : 2u) << c.what << ", definition " << i;
  }
}

TEST(ImpactBudget, WeakestSingleCallerWithAnUnresolvedNoteEndsFitting) {
  ImpactReport r = base_report();
  r.changed = {definition("a.py", "f", "1-2", {caller("x.py", "1-1", 0.9)}),
               definition("b.py", "g", "1-2", {caller("y.py", "1-1", 0.1)})};
  r.changed[1].unresolved = "implements `T`";
  Scripted s{[](const ImpactReport&) { return false; }};
  fit_impact_to_budget(r, 10, s.estimator());
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(r.changed.size(), 2u);
  EXPECT_EQ(r.truncated, 0u);
}

TEST(ImpactBudget, RemovedCallersCountAsUntestedOnlyWhenResolvedAndUnlinked) {
  ImpactReport r = base_report();
  ImpactCaller linked = caller("x.py", "3-3", 0.3);
  linked.registered_by = "app.route";
  r.changed = {definition("a.py", "f", "1-2",
                          {caller("x.py", "1-1", 0.9), caller("x.py", "2-2", 0.5), linked})};
  fit_impact_to_budget(r, 10, [](const ImpactReport&) -> std::uint32_t { return 1000; });
  EXPECT_TRUE(r.changed.empty());
  EXPECT_EQ(r.truncated, 3u);
  EXPECT_EQ(r.untested_omitted, 2u);
  EXPECT_EQ(r.definitions_omitted, 1u);
  EXPECT_FALSE(r.empty);
}

TEST(ImpactBudget, BudgetZeroTerminatesWithTheRealEstimators) {
  for (auto* estimator : {impact_tokens_full, impact_tokens_compact, impact_tokens_json}) {
    ImpactReport r = base_report();
    r.changed_files = numbered("c", 40);
    r.untracked_files = numbered("u", 40);
    r.layout_only = numbered("l", 20);
    for (int i = 0; i < 5; ++i) {
      std::vector<ImpactCaller> callers;
      for (int j = 0; j < 6; ++j)
        callers.push_back(caller("x.py", std::to_string(j) + "-" + std::to_string(j), 1.0 - 0.1 * j,
                                 j % 2 ? CallerEvidence::Candidate : CallerEvidence::Resolved));
      r.changed.push_back(definition("a.py", "f" + std::to_string(i), "1-2", callers));
    }
    r.contracts = {Contract{"a.py", "f0", "public_api"}};
    fit_impact_to_budget(r, 0, estimator);
    EXPECT_TRUE(r.changed.empty());
    EXPECT_TRUE(r.contracts.empty());
    EXPECT_EQ(r.changed_files.size(), 24u);
    EXPECT_EQ(r.layout_only.size(), 8u);
    EXPECT_EQ(r.truncated, 30u);
    EXPECT_EQ(r.candidates_omitted, 15u);
    EXPECT_EQ(r.definitions_omitted, 5u);
    EXPECT_EQ(r.budget, 0u);
    EXPECT_FALSE(r.empty);
    EXPECT_GT(estimator(r), 0u);
  }
}

TEST(ImpactBudget, EstimatorsMeasureTheirOwnRendering) {
  ImpactReport r = base_report();
  r.changed = {definition("a.py", "f", "1-2",
                          {caller("x.py", "1-1", 0.9, CallerEvidence::Candidate, "a_long_candidate_name"),
                           caller("x.py", "2-2", 0.8, CallerEvidence::Candidate, "another_candidate_name")})};
  EXPECT_EQ(impact_tokens_compact(r), estimate_tokens(render_impact_markdown(r, false)));
  EXPECT_EQ(impact_tokens_full(r), estimate_tokens(render_impact_markdown(r, true)));
  EXPECT_LT(impact_tokens_full(r), impact_tokens_compact(r));
}

}  // namespace
}  // namespace vornask
