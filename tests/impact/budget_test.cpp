/*
 * Cuts hand-built impact reports down to token budgets and checks what goes, in which order, and
 * that the omitted counters account for it. Fitting measures the report, removes something and
 * measures again: long file lists are cut to a keep, candidates, contracts, stale references,
 * definitions and callers go one at a time, and what is left is shed last. Some tests script the
 * measure to stop after a chosen number of steps. Others use the real estimators, compare
 * measuring by pieces with rendering the whole report, or check the cost and the run's deadline.
 */
#include "impact/budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "impact/document.hpp"
#include "impact/markdown.hpp"
#include "impact/report_fixtures.hpp"
#include "lang/tokens.hpp"
#include "support/governor_fixtures.hpp"
#include "support/scoped_env.hpp"

namespace vornask {
namespace {

using testing::base_report;
using testing::caller;
using testing::definition;
using testing::numbered;
using testing::unanalysed;

// An estimator that is over budget until `fits` says the report is small
// enough, counting how often it was asked.
struct Scripted {
  std::function<bool(const ImpactReport&)> fits;
  int calls = 0;
  // The closure keeps a pointer to this object, so the Scripted must stay alive, and in place, for
  // as long as the estimator is used. It answers 0 or 1000 and nothing between, which suits any
  // budget below 1000.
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
  // The first measurement sees 30 files and the second 24, hence two calls. The condition looks at
  // changed_files alone, so an untracked list also cut to 24 shows that both go in the same step;
  // each counts 30 - 24 = 6 omitted.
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
  // Call 1 leads to layout_only going from 10 to 8, call 2 to unanalysed_files going from 9 to 6,
  // and call 3 finds that the report fits.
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
  // n++ yields 0 on the first call and 1 on the second, so the report is over budget once and
  // exactly one item goes.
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
  // The measure never admits that the report fits, and it logs the state it is shown at each call:
  // contracts, stale references, definitions, callers of the first definition, changed files. The
  // first entry, 2/1/3/2/1, is the untouched report; "-" stands for no definition left to look at.
  fit_impact_to_budget(r, 10, [&](const ImpactReport& x) -> std::uint32_t {
    seen.push_back(std::to_string(x.contracts.size()) + "/" + std::to_string(x.stale_references.size()) + "/" +
                   std::to_string(x.changed.size()) + "/" +
                   (x.changed.empty() ? "-" : std::to_string(x.changed[0].callers.size())) + "/" +
                   std::to_string(x.changed_files.size()));
    return 1000;
  });
  // Contracts from the end, the stale reference, the empty definition, then
  // the weakest caller, then the definition left with one caller. Nothing
  // more may go one at a time; shedding then tries the definitions and the
  // changed files, and keeps both, since the count does not drop.
  EXPECT_EQ(seen, (std::vector<std::string>{"2/1/3/2/1", "1/1/3/2/1", "0/1/3/2/1", "0/0/3/2/1", "0/0/2/2/1",
                                            "0/0/2/1/1", "0/0/1/0/1", "0/0/0/-/1", "0/0/1/0/0"}));
  EXPECT_EQ(r.contracts_omitted, 2u);
  EXPECT_EQ(r.stale_references_omitted, 1u);
  // c.py went for being empty and a.py together with its last caller; d.py had no caller either,
  // but its compatible call sites kept it.
  EXPECT_EQ(r.definitions_omitted, 2u);
  EXPECT_EQ(r.truncated, 2u);
  EXPECT_EQ(r.untested_omitted, 2u);
  ASSERT_EQ(r.changed.size(), 1u);
  EXPECT_EQ(r.changed[0].path, "d.py");
  EXPECT_FALSE(r.empty);  // truncated and omitted contracts count
}

TEST(ImpactBudget, WeakestLastCallerInTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each weight belongs to the last caller of one definition, and trimmed is the index of the
  // definition that loses it. With a plain < a NaN is neither smaller nor larger than anything, so
  // the choice would depend on the order of the list; a total order ranks negative NaN lowest,
  // -0.0 just under 0.0 and positive NaN highest.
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
    // The leading caller weighs 2.0 everywhere; only the last one differs, so the choice must rest
    // on it.
    for (double w : c.last_weights)
      r.changed.push_back(definition("a.py", "f", "1-2", {caller("x.py", "1-1", 2.0), caller("x.py", "2-2", w)}));
    int n = 0;
    fit_impact_to_budget(r, 10, [&](const ImpactReport&) -> std::uint32_t { return n++ ? 0 : 1000; });
    for (std::size_t i = 0; i < r.changed.size(); ++i)
      EXPECT_EQ(r.changed[i].callers.size(), i == c.trimmed ? 1u : 2u) << c.what << ", definition " << i;
  }
}

TEST(ImpactBudget, WeakestSingleCallerWithAnUnresolvedNoteEndsTheSingleRemovals) {
  ImpactReport r = base_report();
  r.changed = {definition("a.py", "f", "1-2", {caller("x.py", "1-1", 0.9)}),
               definition("b.py", "g", "1-2", {caller("y.py", "1-1", 0.1)})};
  // The caller at 0.1 is the weakest, but it is the definition's only one and the note keeps the
  // definition in the report. The single removals stop at that point instead of going on to the
  // caller at 0.9, which is why both definitions remain and truncated stays 0.
  r.changed[1].unresolved = "implements `T`";
  // A measure that no cut shortens leaves the report as the single removals
  // left it, shedding included.
  Scripted s{[](const ImpactReport&) { return false; }};
  fit_impact_to_budget(r, 10, s.estimator());
  EXPECT_EQ(r.changed.size(), 2u);
  EXPECT_EQ(r.changed_files.size(), 1u);
  EXPECT_EQ(r.truncated, 0u);
  EXPECT_EQ(r.definitions_omitted, 0u);
}

TEST(ImpactBudget, RemovedCallersCountAsUntestedOnlyWhenResolvedAndUnlinked) {
  ImpactReport r = base_report();
  ImpactCaller linked = caller("x.py", "3-3", 0.3);
  // A caller with registered_by set is linked, so its removal raises truncated but not
  // untested_omitted: three callers go and two of them count. The definition goes with its last
  // caller.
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
    // Odd j makes a candidate, so each of the five definitions has three of them: 30 callers are
    // cut in all, 15 of them candidates.
    for (int i = 0; i < 5; ++i) {
      std::vector<ImpactCaller> callers;
      for (int j = 0; j < 6; ++j)
        callers.push_back(caller("x.py", std::to_string(j) + "-" + std::to_string(j), 1.0 - 0.1 * j,
                                 j % 2 ? CallerEvidence::Candidate : CallerEvidence::Resolved));
      r.changed.push_back(definition("a.py", "f" + std::to_string(i), "1-2", callers));
    }
    r.contracts = {Contract{"a.py", "f0", "public_api"}};
    // Even a stripped report takes some tokens, so a budget of 0 is never met; fitting has to end
    // because nothing is left to cut, not because the measure is satisfied.
    fit_impact_to_budget(r, 0, estimator);
    EXPECT_TRUE(r.changed.empty());
    EXPECT_TRUE(r.contracts.empty());
    // What the rendering shows is shed to nothing, the rest kept at its keep.
    const bool json = estimator == impact_tokens_json;
    EXPECT_EQ(r.changed_files.size(), json ? 0u : 24u);
    EXPECT_EQ(r.changed_files.size() + r.changed_files_omitted, 40u);
    EXPECT_TRUE(r.layout_only.empty());
    EXPECT_EQ(r.layout_only_omitted, 20u);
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
  // The last check shows that the two writings differ in length for this report, so the two
  // equalities above cannot both pass with one rendering used for both.
  EXPECT_LT(impact_tokens_full(r), impact_tokens_compact(r));
}

// Each way of writing the report, with the estimator that renders it whole.
struct BudgetWay {
  ImpactRendering rendering;
  std::uint32_t (*estimator)(const ImpactReport&);
};
// Each pair has to name the same writing: the tests fit by the rendering and check the result with
// the estimator, and a mixed pair would measure one text and judge another.
constexpr BudgetWay kBudgetWays[] = {{ImpactRendering::MarkdownFull, impact_tokens_full},
                                     {ImpactRendering::MarkdownCompact, impact_tokens_compact},
                                     {ImpactRendering::Json, impact_tokens_json}};

// What fitting by single items cannot shorten: definitions whose only caller
// stands beside an unresolved note, definitions with nothing but a note or
// compatible call sites, and the lists it keeps whole.
ImpactReport unbounded_report() {
  ImpactReport r = base_report();
  r.range = "HEAD~100..HEAD";
  r.tests_known = true;
  r.changed_files = numbered("src/module_", 100);
  r.deleted_files = numbered("old/removed_", 40);
  r.lockfile_changes = numbered("vendor/lock_", 5);
  r.untested_unlisted = numbered("src/module_7.py::helper_", 150);
  r.untested_called_in_diff = numbered("src/module_8.py::inner_", 60);
  r.layout_only = numbered("src/layout_", 12);
  // Only odd i gets a caller, which makes 20 callers for 40 definitions. Every definition carries
  // the note, so neither one without callers nor one with a single caller can go by itself, and
  // only shedding can shorten the list.
  for (int i = 0; i < 40; ++i) {
    ChangedSymbol d = definition("src/module_" + std::to_string(i) + ".py", "handler_" + std::to_string(i), "1-9",
                                 i % 2 ? std::vector<ImpactCaller>{caller("app/use.py", std::to_string(i) + "-9", 0.5)}
                                       : std::vector<ImpactCaller>{});
    d.unresolved = "implements `Handler` of src/base.py";
    if (i % 5 == 0) d.compatible_callers = 2;
    r.changed.push_back(std::move(d));
  }
  return r;
}

TEST(ImpactBudget, AReportTheSingleRemovalsCannotShortenIsShedToItsBudget) {
  const ImpactReport original = unbounded_report();
  for (const BudgetWay& way : kBudgetWays) {
    for (std::uint32_t budget : {2000u, 500u, 250u}) {
      SCOPED_TRACE("rendering " + std::to_string(static_cast<int>(way.rendering)) + ", budget " +
                   std::to_string(budget));
      ASSERT_GT(way.estimator(original), budget);
      ImpactReport r = original;
      fit_impact_to_budget(r, budget, way.rendering);
      EXPECT_LE(way.estimator(r), budget);
      // Every list keeps a head of its entries and counts the rest.
      auto kept_head = [](const std::vector<std::string>& now, std::uint64_t omitted,
                          const std::vector<std::string>& was) {
        // Kept and omitted entries must add up to the original length, and std::equal against its
        // start rules out gaps: a list of 100 cut to 30 must hold its first 30.
        EXPECT_EQ(now.size() + omitted, was.size());
        EXPECT_TRUE(std::equal(now.begin(), now.end(), was.begin()));
      };
      kept_head(r.changed_files, r.changed_files_omitted, original.changed_files);
      kept_head(r.deleted_files, r.deleted_files_omitted, original.deleted_files);
      kept_head(r.lockfile_changes, r.lockfile_changes_omitted, original.lockfile_changes);
      kept_head(r.untested_unlisted, r.untested_unlisted_omitted, original.untested_unlisted);
      kept_head(r.untested_called_in_diff, r.untested_called_in_diff_omitted, original.untested_called_in_diff);
      kept_head(r.layout_only, r.layout_only_omitted, original.layout_only);
      if (budget < 2000) {
        ASSERT_LT(r.changed.size(), original.changed.size());
      }
      EXPECT_EQ(r.changed.size() + r.definitions_omitted, original.changed.size());
      for (std::size_t i = 0; i < r.changed.size(); ++i) EXPECT_EQ(r.changed[i].symbol, original.changed[i].symbol);
      std::uint64_t callers = 0;
      for (const auto& d : r.changed) callers += d.callers.size();
      // The 20 callers of the original are either still listed or counted in truncated, also those
      // that went along with a shed definition. None of them is linked, so untested_omitted has to
      // match.
      EXPECT_EQ(callers + r.truncated, 20u);
      EXPECT_EQ(r.untested_omitted, r.truncated);
      EXPECT_FALSE(r.empty);
      // Its own writing says what it left out.
      const std::string text = way.rendering == ImpactRendering::Json ? serialize_impact_report(r)
                                                                      : render_impact_markdown(r, way.rendering ==
                                                                                 ImpactRendering::MarkdownFull);
      if (way.rendering == ImpactRendering::Json) {
        EXPECT_NE(text.find("\"definitions_omitted\":" + std::to_string(r.definitions_omitted)), std::string::npos);
        EXPECT_NE(text.find("\"untested_unlisted_omitted\":" + std::to_string(r.untested_unlisted_omitted)),
                  std::string::npos);
      } else {
        EXPECT_NE(text.find("140 changed file(s) (40 deleted)"), std::string::npos) << text;
      }
      // A larger budget keeps more.
      if (budget == 500) {
        ImpactReport wider = original;
        fit_impact_to_budget(wider, 2000, way.rendering);
        EXPECT_GE(wider.changed.size(), r.changed.size());
      }
    }
  }
}

// A report of every shape the writers know, including texts that test where
// the token count may be cut: names holding line breaks, lines that would
// start with "/", apostrophes, spaces before breaks, marks, bytes that are
// not UTF-8 and numbers that change width as counters grow.
ImpactReport varied_report(unsigned seed, bool symbol_form, bool tests_known) {
  std::uint64_t state = seed * 2654435761u + 1;
  auto next = [&](std::uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of this kind of generator repeat after short periods, so the draw uses the top
    // 31 bits. The result lies in 0 to n - 1, and n must not be 0.
    return (state >> 33) % n;
  };
  const std::vector<std::string> odd = {"plain", "a\nb", "x\n/etc", "it's", "tail \n", "e\xcc\x81",
                                        "bad\xff", "\xe2\x80\xa8sep", "12345", "/lead", "q\"uote", "  "};
  auto name = [&](std::string base) { return base + (next(3) == 0 ? odd[next(odd.size())] : std::string()); };
  ImpactReport r = base_report();
  if (symbol_form) r.symbol = name("helper");
  else r.range = "HEAD~3..HEAD";
  r.tests_known = tests_known;
  // Drawing up to 39 names lets the list fall on both sides of the keep of 24, and untracked_files
  // with up to 29 does the same.
  r.changed_files = numbered("src/f", static_cast<int>(next(40)));
  r.untracked_files = numbered("new/u", static_cast<int>(next(30)));
  r.deleted_files = numbered("gone/d", static_cast<int>(next(3)));
  r.layout_only = numbered("fmt/l", static_cast<int>(next(12)));
  r.lockfile_changes = numbered("lock/", static_cast<int>(next(3)));
  r.untested_unlisted = numbered("u_", static_cast<int>(next(12)));
  for (std::size_t i = 0, n = next(9); i < n; ++i)
    r.unanalysed_files.push_back(unanalysed(name("bin/x" + std::to_string(i)),
                                            i % 3 ? UnanalysedReason::NoGrammar : UnanalysedReason::ParsePartial,
                                            i % 2 ? std::optional<std::string>("cobol") : std::nullopt, {7}));
  if (next(2)) r.limits = {LimitReason::CandidateLimit};
  r.withheld_files = next(2);
  r.commit_count = next(4);
  for (std::size_t i = 0, n = next(14); i < n; ++i)
    r.contracts.push_back(Contract{name("api/c" + std::to_string(i)), name("sym"), "public_api"});
  for (std::size_t i = 0, n = next(5); i < n; ++i)
    r.stale_references.push_back(StaleReference{name("docs/r.md"), "old.py", "deleted", static_cast<std::uint32_t>(i)});
  const std::size_t defs = 1 + next(14);
  for (std::size_t i = 0; i < defs; ++i) {
    std::vector<ImpactCaller> callers;
    const std::size_t n = next(4) == 0 ? 0 : next(12);
    double weight = 1.0;
    for (std::size_t j = 0; j < n; ++j) {
      // Each step takes off 0 to 0.199, so weights never rise along the list, equal neighbours can
      // occur, and a long list may end below zero: eleven steps of 0.199 give about -1.19.
      weight -= 0.001 * static_cast<double>(next(200));
      // A quarter become candidates, a third of the rest, so another quarter, name matches, and
      // the remaining half resolved.
      const auto evidence = next(4) == 0 ? CallerEvidence::Candidate
                            : next(3) == 0 ? CallerEvidence::Name
                                           : CallerEvidence::Resolved;
      ImpactCaller c = caller(name("pkg/m" + std::to_string(next(3)) + ".py"),
                              std::to_string(j) + "-" + std::to_string(j + next(90)), weight, evidence,
                              next(2) ? std::optional<std::string>(name("fn" + std::to_string(j))) : std::nullopt);
      if (next(4) == 0) c.tested_by = name("tests/t.py");
      if (c.tested_by && next(2)) c.tested_via = "via";
      if (next(6) == 0) c.registered_by = "app.route";
      c.file_tested = next(5) == 0;
      if (next(5) == 0) c.relation = CallerRelation::Reference;
      if (evidence == CallerEvidence::Candidate && next(2)) c.reason = "import_unresolved";
      if (next(3) == 0) c.sites = {static_cast<std::uint32_t>(j + 1), static_cast<std::uint32_t>(j + 9)};
      callers.push_back(std::move(c));
    }
    ChangedSymbol d = definition(name("src/m" + std::to_string(i % 4) + ".py"), name("f" + std::to_string(i)),
                                 std::to_string(i * 10) + "-" + std::to_string(i * 10 + 5), std::move(callers));
    d.commits = next(4);
    d.untested = next(2);
    if (next(7) == 0) d.unresolved = name("implements `T`");
    if (next(8) == 0) d.compatible_callers = 1 + next(3);
    if (next(8) == 0) d.missed_in = {unanalysed("x.cob", UnanalysedReason::ParseFailed, "cobol"),
                                     unanalysed("y.cob", UnanalysedReason::ParsePartial, "cobol", {3}),
                                     unanalysed("z.cob", UnanalysedReason::NoGrammar)};
    r.changed.push_back(std::move(d));
  }
  r.empty = false;
  return r;
}

// Everything fitting changes, and both writings of the result.
std::string fitted_state(const ImpactReport& r) {
  // The counters are added as plain numbers so that a difference shows even where a writing leaves
  // one out.
  return serialize_impact_report(r) + "\n" + render_impact_markdown(r, true) + "\n" + render_impact_markdown(r, false) +
         "\n" + std::to_string(r.candidates_omitted) + "/" + std::to_string(r.definitions_omitted) + "/" +
         std::to_string(r.untested_omitted) + "/" + std::to_string(r.budget);
}

TEST(ImpactBudget, MeasuringByPiecesFitsExactlyAsRenderingWhole) {
  int trimmed = 0;
  for (unsigned seed = 0; seed < 30; ++seed) {
    const ImpactReport original = varied_report(seed, seed % 5 == 0, seed % 3 != 0);
    for (const BudgetWay& way : kBudgetWays) {
      // The whole report, every budget on the way down, and nothing.
      const std::uint32_t whole = way.estimator(original);
      // A whole of 800 gives budgets of 800, 799, 600, 400, 200, 100, 40 and 0: the first needs no
      // cut, the second at least one.
      for (std::uint32_t budget : {whole, whole - 1, whole * 3 / 4, whole / 2, whole / 4, whole / 8, 40u, 0u}) {
        ImpactReport expected = original;
        // Given an estimator, fitting measures the whole report each time; given a rendering, it
        // measures by pieces. The first result is the reference, and a piece counted one token off
        // can change which removal is the last.
        fit_impact_to_budget(expected, budget, way.estimator);
        ImpactReport got = original;
        fit_impact_to_budget(got, budget, way.rendering);
        ASSERT_EQ(fitted_state(got), fitted_state(expected))
            << "seed " << seed << ", rendering " << static_cast<int>(way.rendering) << ", budget " << budget;
        trimmed += expected.truncated > 0;
      }
    }
  }
  EXPECT_GT(trimmed, 50);  // the cases reach into the callers
}

TEST(ImpactBudget, AnEmptyReportFitsAsRenderedWhole) {
  ImpactReport r = base_report();
  r.changed_files = numbered("c", 40);
  r.layout_only = numbered("l", 20);
  r.empty = true;
  ImpactReport expected = r;
  fit_impact_to_budget(expected, 5, impact_tokens_compact);
  fit_impact_to_budget(r, 5, ImpactRendering::MarkdownCompact);
  EXPECT_EQ(fitted_state(r), fitted_state(expected));
  EXPECT_EQ(r.changed_files.size(), 24u);
}

// Many definitions with callers each: one full rendering per removal would
// take minutes, pieces take moments.
TEST(ImpactBudget, ThousandsOfRemovalsCostAboutOneRendering) {
  ImpactReport r = base_report();
  // 5000 definitions with three callers each make 15000 callers, so the check for more than 10000
  // in truncated proves that the time was measured on a long run of removals.
  for (int i = 0; i < 5000; ++i) {
    std::vector<ImpactCaller> callers;
    for (int j = 0; j < 3; ++j)
      callers.push_back(caller("app/use" + std::to_string(i % 50) + ".py", std::to_string(j) + "-9", 0.5 - 0.1 * j));
    r.changed.push_back(definition("src/big.py", "function_" + std::to_string(i),
                                   std::to_string(i * 4 + 1) + "-" + std::to_string(i * 4 + 3), callers));
  }
  for (auto rendering : {ImpactRendering::Json, ImpactRendering::MarkdownCompact}) {
    ImpactReport fitted = r;
    const auto start = std::chrono::steady_clock::now();
    fit_impact_to_budget(fitted, 2000, rendering);
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The result is measured again by rendering it whole, independently of the pieces fitting
    // used.
    EXPECT_LE(rendering == ImpactRendering::Json ? impact_tokens_json(fitted) : impact_tokens_compact(fitted), 2000u);
    EXPECT_GT(fitted.truncated, 10000u);
    EXPECT_LT(secs, 20.0);  // whole renderings: over ten minutes
  }
}

TEST(ImpactBudget, TheRunsDeadlineEndsFittingAndIsReported) {
  ImpactReport r = base_report();
  r.limits = {LimitReason::CandidateLimit};
  // Twenty definitions with two callers each leave far more to remove than the three steps the
  // deadline allows, so fitting stops for the deadline and not for lack of items.
  for (int i = 0; i < 20; ++i)
    r.changed.push_back(definition("a.py", "f" + std::to_string(i), "1-2",
                                   {caller("x.py", "1-1", 0.9), caller("x.py", "2-2", 0.5)}));
  for (auto rendering : {ImpactRendering::Json, ImpactRendering::MarkdownFull}) {
    ImpactReport fitted = r;
    {
      // The first poll is fitting's own check that the run still goes on.
      testing::ScopedEnv env{{"VORNASK_TEST_DEADLINE_AFTER_POLLS", "4"}};
      // The variable is set only while the governor is created; the block ends before fitting
      // starts, so the poll count has to be taken up here.
      fitted.governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
    }
    fit_impact_to_budget(fitted, 0, rendering);
    // Of the four polls one is spent on entry, which leaves three for removals. The deadline is
    // then added behind the limit already there, and the budget of 0 stays unmet.
    EXPECT_EQ(fitted.truncated, 3u);
    EXPECT_EQ(fitted.limits, (std::vector<LimitReason>{LimitReason::CandidateLimit, LimitReason::Deadline}));
    EXPECT_FALSE(fitted.empty);
  }
  // A run that had stopped before its fitting began is fitted whole: its
  // limits already say that it stopped.
  ImpactReport stopped = r;
  stopped.governor = testing::cancelled_governor();
  fit_impact_to_budget(stopped, 0, ImpactRendering::Json);
  // With a budget of 0 all definitions go, which a fitting cut short by its governor would not
  // reach, and no second limit is added.
  EXPECT_TRUE(stopped.changed.empty());
  EXPECT_EQ(stopped.limits, std::vector<LimitReason>{LimitReason::CandidateLimit});
}

}  // namespace
}  // namespace vornask
