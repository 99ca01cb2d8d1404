#include "impact/markdown.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "impact/report_fixtures.hpp"

namespace vornask {
namespace {

using testing::base_report;
using testing::caller;
using testing::definition;
using testing::numbered;
using testing::tested;
using testing::unanalysed;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

TEST(ImpactMarkdown, WorkedExampleHeader) {
  ImpactReport r = base_report();
  r.changed_files = {"a.py", "b.py", "c.py"};
  r.deleted_files = {"d.py"};
  r.untracked_files = {"n1.py", "n2.py"};
  r.unanalysed_files = {unanalysed("e.rb", UnanalysedReason::ParseFailed, "ruby")};
  r.tests_known = true;
  r.changed = {definition("a.py", "f", "1-9",
                          {tested(caller("x.py", "1-2"), "t.py"), tested(caller("x.py", "3-4"), "t.py"),
                           caller("x.py", "5-6"), caller("x.py", "7-8"), caller("y.py", "1-2"),
                           caller("z.py", "1-2", 0.5, CallerEvidence::Candidate),
                           caller("z.py", "3-4", 0.5, CallerEvidence::Candidate)})};
  EXPECT_EQ(first_line(render_impact_markdown(r, false)),
            "vornask impact for uncommitted changes: 4 changed file(s) (1 deleted), 2 untracked, 1 not analysed, "
            "5 caller(s) outside the diff in the analysed files, 3 without a static test link, 2 possible\n");
}

TEST(ImpactMarkdown, HeaderCountsAndCallerClause) {
  struct Case {
    const char* what;
    std::function<void(ImpactReport&)> setup;
    const char* header;
  };
  const Case cases[] = {
      {"symbol form with every counter",
       [](ImpactReport& r) {
         r.symbol = "Foo.run";
         r.changed = {definition("a.py", "run", "1-2", {caller("b.py", "1-2")}), definition("c.py", "run", "3-4")};
         r.definitions_omitted = 1;
         r.withheld_files = 2;
         r.unanalysed_files = {unanalysed("p.py", UnanalysedReason::ParsePartial, "python", {3}),
                               unanalysed("q.rb", UnanalysedReason::NoGrammar, "ruby")};
         r.unanalysed_files_omitted = 1;
         r.limits = {LimitReason::Deadline};
         r.truncated = 2;
         r.candidates_omitted = 1;
       },
       "vornask impact for symbol Foo.run: 3 definition(s), 2 file(s) naming it withheld by ignore rules, "
       "2 not analysed, 1 analysed only in part, 2 caller(s) found in a partial run, 1 possible\n"},
      {"every definition unresolved and no caller",
       [](ImpactReport& r) {
         r.changed = {definition("a.py", "f", "1-2"), definition("a.py", "g", "3-4")};
         for (auto& d : r.changed) d.unresolved = "why";
       },
       "vornask impact for uncommitted changes: 1 changed file(s), callers unresolved\n"},
      {"one of two unresolved",
       [](ImpactReport& r) {
         r.changed = {definition("a.py", "f", "1-2"), definition("a.py", "g", "3-4")};
         r.changed[0].unresolved = "why";
       },
       "vornask impact for uncommitted changes: 1 changed file(s), 0 caller(s) outside the diff, "
       "callers unresolved for 1 symbol(s)\n"},
      {"unresolved in a partial run",
       [](ImpactReport& r) {
         r.changed = {definition("a.py", "f", "1-2")};
         r.changed[0].unresolved = "why";
         r.limits = {LimitReason::Cancelled};
       },
       "vornask impact for uncommitted changes: 1 changed file(s), callers unresolved found in a partial run\n"},
      {"untested definitions and omitted untested callers",
       [](ImpactReport& r) {
         r.tests_known = true;
         r.untested_definitions = 2;
         r.truncated = 3;
         r.untested_omitted = 1;
       },
       "vornask impact for uncommitted changes: 1 changed file(s), 3 caller(s) outside the diff, "
       "1 without a static test link, 2 changed definition(s) without a static test link\n"},
      {"untested definitions without known tests are not written",
       [](ImpactReport& r) { r.untested_definitions = 2; },
       "vornask impact for uncommitted changes: 1 changed file(s), 0 caller(s) outside the diff\n"},
      {"omitted file counts join the lists",
       [](ImpactReport& r) {
         r.changed_files_omitted = 6;
         r.untracked_files = {"n.py"};
         r.untracked_files_omitted = 6;
       },
       "vornask impact for uncommitted changes: 7 changed file(s), 7 untracked, 0 caller(s) outside the diff\n"},
  };
  for (const auto& c : cases) {
    ImpactReport r = base_report();
    c.setup(r);
    EXPECT_EQ(first_line(render_impact_markdown(r, false)), c.header) << c.what;
  }
}

TEST(ImpactMarkdown, ScopeOfTheDiffForm) {
  struct Case {
    std::optional<std::string> range;
    std::optional<std::string> index_tree;
    const char* scope;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "uncommitted changes"},
      {"HEAD", std::nullopt, "uncommitted changes"},
      {"HEAD~3", std::nullopt, "HEAD~3"},
      {"main..topic", std::nullopt, "main..topic"},
      {" staged ", "0123456789abcdef", "staged changes (index tree 0123456789)"},
      {"--cached", "abc", "staged changes (index tree abc)"},
      {"main", "0123456789abcdef", "the snapshot tree 0123456789"},
      {std::nullopt, "0123456789abcdef", "staged changes (index tree 0123456789)"},
  };
  for (const auto& c : cases) {
    ImpactReport r = base_report();
    r.range = c.range;
    r.index_tree = c.index_tree;
    EXPECT_EQ(first_line(render_impact_markdown(r, false)),
              std::string("vornask impact for ") + c.scope + ": 1 changed file(s), 0 caller(s) outside the diff\n")
        << c.range.value_or("(none)");
  }
}

ImpactReport report_with_callers() {
  ImpactReport r = base_report();
  r.tests_known = true;
  r.untested_definitions = 1;
  ImpactCaller x1 = tested(caller("x.py", "1-2", 0.9, CallerEvidence::Resolved, "x1"), "tests/test_x.py");
  x1.tested_via = "helper";
  ImpactCaller x2 = caller("x.py", "3-4", 0.8, CallerEvidence::Resolved, "x2");
  x2.registered_by = "app.route";
  ImpactCaller x3 = caller("x.py", "5-6", 0.7, CallerEvidence::Resolved, "x3");
  x3.file_tested = true;
  ImpactCaller x4 = caller("x.py", "7-8", 0.6, CallerEvidence::Resolved, "x4");
  ImpactCaller x5 = tested(caller("x.py", "9-9", 0.5, CallerEvidence::Name, "x5"), "tests/test_x.py");
  ImpactCaller y1 = caller("y.py", "1-2", 0.4, CallerEvidence::Resolved, "y1");
  y1.relation = CallerRelation::Reference;
  ImpactCaller y2 = tested(caller("y.py", "3-4", 0.3), "tests/test_y.py");
  std::vector<ImpactCaller> callers = {x1, x2, x3, y1, x4, x5, y2};
  const char* reasons[] = {"ambiguous_module", "import_unresolved", "receiver_unresolved", "dispatch"};
  for (std::uint32_t i = 0; i < 4; ++i) {
    ImpactCaller c = caller("z.py", std::to_string(i + 1) + "-" + std::to_string(i + 1), 0.1,
                            CallerEvidence::Candidate, "c" + std::to_string(i));
    c.reason = reasons[i];
    callers.push_back(c);
  }
  ChangedSymbol d = definition("a.py", "run", "1-9", callers);
  d.commits = 2;
  d.untested = true;
  r.changed = {d};
  return r;
}

constexpr const char* kCallersHeader =
    "vornask impact for uncommitted changes: 1 changed file(s), 7 caller(s) outside the diff, "
    "3 without a static test link, 4 possible, 1 changed definition(s) without a static test link\n";
constexpr const char* kResolvedLines =
    "- a.py::run (1-9) [touched by 2 commits] — no static test link\n"
    "  - called from x.py::x1 (1-2) — reachable from tests: tests/test_x.py via helper\n"
    "  - called from x.py::x2 (3-4) — registered by `@app.route`; whatever reads that registry reaches it, "
    "which static test links do not follow\n"
    "  - called from x.py::x3 (5-6) — no static test link (its file has tests)\n"
    "  - referenced from y.py::y1 (1-2) — no static test link found\n"
    "  - called from y.py:3-4 — reachable from tests: tests/test_y.py\n"
    "  - and 2 more call site(s) in x.py, 1 without a static test link\n";
constexpr const char* kClosingLines =
    "Callers outside Python and JS/TS are matched by name in code that names the module, not by a resolved "
    "binding.\n"
    "Test links are static references within 2 call hops, not execution coverage.\n";

TEST(ImpactMarkdown, CallersPerFileAndCandidatesListed) {
  EXPECT_EQ(render_impact_markdown(report_with_callers(), false),
            std::string(kCallersHeader) + kResolvedLines +
                "  - possibly called from z.py::c0 (1-1) (module ambiguous)\n"
                "  - possibly called from z.py::c1 (2-2) (import not resolved)\n"
                "  - possibly called from z.py::c2 (3-3) (receiver unresolved)\n"
                "  - and 1 more possible caller(s) whose binding is unresolved\n" +
                kClosingLines);
}

TEST(ImpactMarkdown, CandidatesOnlyCounted) {
  EXPECT_EQ(render_impact_markdown(report_with_callers(), true),
            std::string(kCallersHeader) + kResolvedLines +
                "  - and 4 possible caller(s) whose binding is unresolved\n" + kClosingLines);
}

TEST(ImpactMarkdown, SummaryLineSaysNothingOfTestsWhenNoneAreKnown) {
  ImpactReport r = base_report();
  std::vector<ImpactCaller> callers;
  for (std::uint32_t i = 1; i <= 5; ++i) callers.push_back(caller("x.py", std::to_string(i) + "-" + std::to_string(i)));
  r.changed = {definition("a.py", std::nullopt, "1-2", callers)};
  r.changed[0].untested = true;
  EXPECT_EQ(render_impact_markdown(r, false),
            "vornask impact for uncommitted changes: 1 changed file(s), 5 caller(s) outside the diff\n"
            "- a.py:1-2\n"
            "  - called from x.py:1-1 — no test files in view\n"
            "  - called from x.py:2-2 — no test files in view\n"
            "  - called from x.py:3-3 — no test files in view\n"
            "  - and 2 more call site(s) in x.py\n");
}

TEST(ImpactMarkdown, DefinitionNotes) {
  ImpactReport r = base_report();
  ChangedSymbol d = definition("a.py", std::nullopt, "1-2");
  d.commits = 1;
  d.unresolved = "`run` has 3 python definitions and this language has no binding model here";
  d.missed_in = {unanalysed("b.py", UnanalysedReason::ParsePartial, "python", {7, 9}),
                 unanalysed("c.rb", UnanalysedReason::NoGrammar, "ruby"),
                 unanalysed("d.py", UnanalysedReason::TooLarge, "python")};
  d.compatible_callers = 4;
  r.changed = {d, definition("e.py", "g", "3-4")};
  r.changed[1].missed_in = {unanalysed("f.py", UnanalysedReason::ParseTimeout)};
  r.changed[1].commits = 3;
  const std::string text = render_impact_markdown(r, false);
  EXPECT_NE(text.find("- a.py:1-2\n"
                      "  - callers not resolved: `run` has 3 python definitions and this language has no binding "
                      "model here\n"
                      "  - callers may be missing: named in 3 file(s) not fully analysed: b.py:7 (parsed with "
                      "errors), c.rb (no grammar in this build) and 1 more\n"
                      "  - 4 call site(s), signature-compatible: only fields or parameters with defaults were added\n"
                      "- e.py::g (3-4) [touched by 3 commits]\n"
                      "  - callers may be missing: named in 1 file(s) not fully analysed: f.py (parse timed out)\n"),
            std::string::npos)
      << text;
}

// A deleted definition reads as deleted, callers and all, beside a changed one.
TEST(ImpactMarkdown, RemovedDefinitionsSaySo) {
  ImpactReport r = base_report();
  ChangedSymbol gone = definition("a.py", "gone", "3-9", {caller("b.py", "4-4", 1.0, CallerEvidence::Name, "use")});
  gone.kind = std::string(kRemovedDefinitionKind);
  ChangedSymbol file_level = definition("c.py", std::nullopt, "1-2");
  file_level.kind = std::string(kRemovedDefinitionKind);
  r.changed = {definition("a.py", "kept", "1-2"), gone, file_level};
  const std::string text = render_impact_markdown(r, false);
  EXPECT_NE(text.find("- a.py::kept (1-2)\n"
                      "- removed a.py::gone (3-9)\n"
                      "  - called from b.py::use (4-4) — no test files in view\n"
                      "- removed c.py:1-2\n"),
            std::string::npos)
      << text;
}

TEST(ImpactMarkdown, NotesOnWhatTheRunCouldNotSee) {
  ImpactReport r = base_report();
  r.changed = {definition("a.py", "f", "1-2")};
  r.unanalysed_files = {unanalysed("b.rb", UnanalysedReason::NoGrammar, "ruby"),
                        unanalysed("c.py", UnanalysedReason::ParsePartial, "python", {7})};
  r.unanalysed_files_omitted = 1;
  r.withheld_files = 1;
  EXPECT_EQ(render_impact_markdown(r, false),
            "vornask impact for uncommitted changes: 1 changed file(s), 1 file(s) withheld by ignore rules, "
            "2 not analysed, 1 analysed only in part, 0 caller(s) outside the diff in the analysed files\n"
            "(not analysed — definitions, callers and tests in them are not counted: 1 ruby (no grammar in this "
            "build): b.rb and 1 more)\n"
            "(analysed only in part — what sits on the lines the parse broke on is not counted: 1 python (parsed "
            "with errors): c.py:7)\n"
            "(the withheld files were not read: calls and tests in them are not counted)\n"
            "- a.py::f (1-2)\n");
}

TEST(ImpactMarkdown, FileLevelListsAfterTheDefinitions) {
  ImpactReport r = base_report();
  r.changed = {definition("a.py", "f", "1-2")};
  r.tests_known = true;
  r.lockfile_changes = {"poetry.lock"};
  r.layout_only = numbered("l", 10);
  r.layout_only_omitted = 3;
  r.untested_unlisted = {"u.py::g (1-2)"};
  r.untested_called_in_diff = {"v.py::h (3-4)"};
  r.stale_references = {StaleReference{"doc.md", "old.py", "renamed to new.py", 4}};
  r.stale_references_omitted = 2;
  r.contracts = {Contract{"a.py", "f", "public_api"}, Contract{"db/s.sql", std::nullopt, "schema"}};
  r.contracts_omitted = 1;
  r.truncated = 3;
  r.budget = 600;
  r.limits = {LimitReason::Deadline, LimitReason::ReadFailed};
  EXPECT_EQ(render_impact_markdown(r, false),
            "vornask impact for uncommitted changes: 1 changed file(s), 3 caller(s) outside the diff found in a "
            "partial run, 0 without a static test link\n"
            "(partial: deadline, read_failed; callers may be missing)\n"
            "- a.py::f (1-2)\n"
            "Lock files changed (dependency versions moved; what that reaches is not traced):\n"
            "  - poetry.lock\n"
            "Changed only in comments, formatting or position, which no caller sees (callers not traced):\n"
            "  - l0\n  - l1\n  - l2\n  - l3\n  - l4\n  - l5\n  - l6\n  - l7\n"
            "  - and 5 more\n"
            "Changed, no caller found in this partial run, no static test link:\n"
            "  - u.py::g (1-2)\n"
            "Changed, called only from inside the diff, no static test link:\n"
            "  - v.py::h (3-4)\n"
            "Still naming a deleted or renamed path:\n"
            "  - doc.md:4 names old.py (renamed to new.py)\n"
            "  - and 2 more\n"
            "Contracts changed:\n"
            "  - public_api a.py::f\n"
            "  - schema db/s.sql\n"
            "  - and 1 more\n"
            "(3 weaker caller(s) omitted to stay under 600 tokens; a larger budget (--budget, budget_tokens) lists "
            "them)\n");
}

// Every place the text names a file shows a key-shaped name redacted.
TEST(ImpactMarkdown, KeyShapedPathsAreRedacted) {
  const std::string key = "AKIAQWERTYUIOPASDFGH";
  const std::string file = "dir_" + key + "/" + key + ".py";
  ImpactReport r = base_report();
  r.tests_known = true;
  std::vector<ImpactCaller> callers;
  for (std::uint32_t i = 1; i <= 4; ++i) callers.push_back(caller(file, std::to_string(i) + "-" + std::to_string(i)));
  callers.push_back(caller(file, "9-9", 0.5, CallerEvidence::Candidate));
  r.changed = {definition(file, "f", "1-2", callers)};
  r.changed[0].missed_in = {unanalysed(file, UnanalysedReason::ParsePartial, "python", {7})};
  r.unanalysed_files = {unanalysed(file, UnanalysedReason::TooLarge, "python")};
  r.lockfile_changes = {key + "/poetry.lock"};
  r.layout_only = {file + "::g (3-4)"};
  r.stale_references = {StaleReference{file, key + ".old", "renamed to " + key + ".new", 4}};
  r.contracts = {Contract{file, "f", "public_api"}};
  const std::string text = render_impact_markdown(r, false);
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  EXPECT_NE(text.find("- dir_[REDACTED:aws_access_key]/[REDACTED:aws_access_key].py::f (1-2)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("more call site(s) in dir_[REDACTED:aws_access_key]/[REDACTED:aws_access_key].py"),
            std::string::npos)
      << text;
}

TEST(ImpactMarkdown, EmptyReports) {
  struct Case {
    const char* what;
    std::function<void(ImpactReport&)> setup;
    const char* text;
  };
  auto clean = [](ImpactReport& r) {
    r.changed_files.clear();
    r.empty = true;
  };
  const Case cases[] = {
      {"clean working tree against HEAD",
       [&](ImpactReport& r) {
         clean(r);
         r.range = "HEAD";
       },
       "vornask impact for uncommitted changes: 0 changed file(s), 0 caller(s) outside the diff\n"
       "No changes to analyse. The working tree matches HEAD; HEAD~1..HEAD is the last commit.\n"},
      {"no range", clean,
       "vornask impact for uncommitted changes: 0 changed file(s), 0 caller(s) outside the diff\n"
       "No changes to analyse. The working tree matches HEAD; HEAD~1..HEAD is the last commit.\n"},
      {"a named range of two equal branches",
       [&](ImpactReport& r) {
         clean(r);
         r.range = "main..topic";
       },
       "vornask impact for main..topic: 0 changed file(s), 0 caller(s) outside the diff\n"
       "No changes to analyse.\n"},
      {"withheld files and no listed change: no body",
       [&](ImpactReport& r) {
         clean(r);
         r.withheld_files = 2;
       },
       "vornask impact for uncommitted changes: 0 changed file(s), 2 file(s) withheld by ignore rules, "
       "0 caller(s) outside the diff\n"
       "(the withheld files were not read: calls and tests in them are not counted)\n"},
      {"changed files and nothing found", [](ImpactReport& r) { r.empty = true; },
       "vornask impact for uncommitted changes: 1 changed file(s), 0 caller(s) outside the diff\n"
       "No resolved static callers outside the diff in the analysed scope.\n"},
      {"only layout changes",
       [](ImpactReport& r) {
         r.empty = true;
         r.tests_known = true;
         r.layout_only = {"a.py::f (1-2)"};
         r.untested_unlisted = {"b.py::g (3-4)"};
       },
       "vornask impact for uncommitted changes: 1 changed file(s), 0 caller(s) outside the diff, "
       "0 without a static test link\n"
       "Changed only in comments, formatting or position, which no caller sees (callers not traced):\n"
       "  - a.py::f (1-2)\n"
       "Changed, nothing calls them, no static test link:\n"
       "  - b.py::g (3-4)\n"},
      {"layout changes beside analysed definitions",
       [](ImpactReport& r) {
         r.empty = true;
         r.layout_only = {"a.py::f (1-2)"};
         r.definitions_analysed = 1;
         r.untested_unlisted = {"b.py::g (3-4)"};
       },
       "vornask impact for uncommitted changes: 1 changed file(s), 0 caller(s) outside the diff\n"
       "No resolved static callers outside the diff in the analysed scope.\n"
       "Changed only in comments, formatting or position, which no caller sees (callers not traced):\n"
       "  - a.py::f (1-2)\n"},
  };
  for (const auto& c : cases) {
    ImpactReport r = base_report();
    c.setup(r);
    EXPECT_EQ(render_impact_markdown(r, false), c.text) << c.what;
  }
}

TEST(ImpactMarkdown, ReportListLimits) {
  struct Case {
    std::vector<std::string> items;
    std::uint64_t limit;
    std::uint64_t omitted;
    const char* text;
  };
  const Case cases[] = {
      {{}, 8, 0, ""},
      {{}, 8, 2, "T:\n  - and 2 more\n"},
      {{"a", "b"}, 8, 0, "T:\n  - a\n  - b\n"},
      {{"a", "b", "c"}, 2, 0, "T:\n  - a\n  - b\n  - and 1 more\n"},
      {{"a", "b"}, 2, 1, "T:\n  - a\n  - b\n  - and 1 more\n"},
      {{"a"}, 0, 0, "T:\n  - and 1 more\n"},
      {{"a", "b"}, LIST_ALL, 0, "T:\n  - a\n  - b\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_report_list(out, "T:", c.items, c.limit, c.omitted);
    EXPECT_EQ(out, c.text) << c.items.size() << " items, limit " << c.limit << ", omitted " << c.omitted;
  }
}

TEST(ImpactMarkdown, UnanalysedNoteGroups) {
  using R = UnanalysedReason;
  struct Case {
    std::vector<UnanalysedFile> files;
    std::uint64_t omitted;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {{}, 3, std::nullopt},
      {{unanalysed("a.rb", R::NoGrammar, "ruby"), unanalysed("b.rb", R::NoGrammar, "ruby")}, 0,
       "(T: 2 ruby (no grammar in this build): a.rb, b.rb)"},
      {{unanalysed("a.rb", R::NoGrammar, "ruby"), unanalysed("b.rb", R::NoGrammar, "ruby"),
        unanalysed("c.rb", R::NoGrammar, "ruby")},
       0, "(T: 3 ruby (no grammar in this build): a.rb, b.rb, …)"},
      {{unanalysed("x.py", R::ParsePartial, "python", {5, 9}), unanalysed("y.bin", R::Unreadable),
        unanalysed("z.py", R::ParsePartial, "python")},
       2, "(T: 2 python (parsed with errors): x.py:5, z.py; 1 code (could not be read): y.bin and 2 more)"},
      {{unanalysed("a.py", R::ParseFailed, "python", {3}), unanalysed("b.py", R::ParseTimeout, "python")}, 0,
       "(T: 1 python (parse failed): a.py; 1 python (parse timed out): b.py)"},
  };
  for (const auto& c : cases) EXPECT_EQ(unanalysed_note(c.files, "T", c.omitted), c.note);
}

}  // namespace
}  // namespace vornask
