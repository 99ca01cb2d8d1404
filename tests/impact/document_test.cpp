#include "impact/document.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "impact/report_fixtures.hpp"

namespace vornask {
namespace {

using testing::caller;
using testing::definition;
using testing::unanalysed;

TEST(ImpactDocument, NothingChangedWritesOnlyTheAlwaysPresentKeys) {
  ImpactReport r;
  r.name = "proj";
  r.range = "HEAD";
  EXPECT_EQ(serialize_impact_report(r),
            R"j({"schema":"vornask.impact.v1","name":"proj","range":"HEAD","changed_files":[],"changed":[],)j"
            R"j("empty":true,"tests_known":false})j");
}

// Every member set to a value that must be written: the whole key order at
// once, and none of the counters the document does not carry.
TEST(ImpactDocument, EveryMemberInItsPlace) {
  ImpactReport r;
  r.name = "proj";
  r.range = "main..topic";
  r.index_tree = "abc123";
  r.symbol = "run";
  r.changed_files = {"a.py"};
  r.untracked_files = {"new.py"};
  r.deleted_files = {"old.py"};
  r.stale_references = {StaleReference{"doc.md", "old.py", "deleted", 4}};
  r.stale_references_omitted = 1;
  r.commit_count = 3;
  ImpactCaller c = caller("b.py", "3-9", 0.5, CallerEvidence::Candidate, "use");
  c.tested_by = "tests/test_b.py";
  c.tested_via = "use";
  c.file_tested = true;
  c.registered_by = "app.route";
  c.reason = "import_unresolved";
  c.relation = CallerRelation::Reference;
  c.sites = {4, 7};
  ChangedSymbol d = definition("a.py", "run", "1-2", {c});
  d.commits = 2;
  d.unresolved = "note";
  d.untested = true;
  d.compatible_callers = 5;
  d.missed_in = {unanalysed("c.py", UnanalysedReason::ParsePartial, "python", {8})};
  r.changed = {d};
  r.contracts = {Contract{"a.py", "run", "public_api"}, Contract{"db/schema.sql", std::nullopt, "schema"}};
  r.empty = false;
  r.truncated = 1;
  r.changed_files_omitted = 2;
  r.untracked_files_omitted = 3;
  r.contracts_omitted = 4;
  r.limits = {LimitReason::Deadline, LimitReason::ReadFailed};
  r.tests_known = true;
  r.untested_definitions = 1;
  r.untested_unlisted = {"x.py::f (1-2)"};
  r.untested_called_in_diff = {"y.py::g (3-4)"};
  r.layout_only = {"z.py:5-6"};
  r.lockfile_changes = {"poetry.lock"};
  r.layout_only_omitted = 5;
  r.withheld_files = 6;
  r.unanalysed_files = {unanalysed("q.rb", UnanalysedReason::NoGrammar, "ruby")};
  r.unanalysed_files_omitted = 7;
  r.definitions_omitted = 8;
  r.deleted_files_omitted = 10;
  r.untested_unlisted_omitted = 11;
  r.untested_called_in_diff_omitted = 12;
  r.lockfile_changes_omitted = 13;
  r.candidates_omitted = r.untested_omitted = r.definitions_analysed = 9;
  r.budget = 123;
  EXPECT_EQ(serialize_impact_report(r),
            R"j({"schema":"vornask.impact.v1","name":"proj","range":"main..topic","index_tree":"abc123",)j"
            R"j("symbol":"run","changed_files":["a.py"],"untracked_files":["new.py"],"deleted_files":["old.py"],)j"
            R"j("stale_references":[{"path":"doc.md","line":4,"target":"old.py","kind":"deleted"}],)j"
            R"j("stale_references_omitted":1,"commit_count":3,)j"
            R"j("changed":[{"path":"a.py","symbol":"run","lines":"1-2","kind":"function","commits":2,)j"
            R"j("callers":[{"path":"b.py","symbol":"use","lines":"3-9","weight":0.5,)j"
            R"j("tested_by":"tests/test_b.py","tested_via":"use","file_tested":true,"registered_by":"app.route",)j"
            R"j("evidence":"candidate","reason":"import_unresolved","relation":"reference","sites":[4,7]}],)j"
            R"j("unresolved":"note","untested":true,"compatible_callers":5,)j"
            R"j("missed_in":[{"path":"c.py","language":"python","reason":"parse_partial","lines":[8]}]}],)j"
            R"j("contracts":[{"path":"a.py","symbol":"run","kind":"public_api"},)j"
            R"j({"path":"db/schema.sql","kind":"schema"}],"empty":false,"truncated":1,"definitions_omitted":8,)j"
            R"j("changed_files_omitted":2,"untracked_files_omitted":3,"deleted_files_omitted":10,)j"
            R"j("contracts_omitted":4,"limits":["deadline","read_failed"],"tests_known":true,)j"
            R"j("untested_definitions":1,"untested_unlisted":["x.py::f (1-2)"],)j"
            R"j("untested_called_in_diff":["y.py::g (3-4)"],"untested_unlisted_omitted":11,)j"
            R"j("untested_called_in_diff_omitted":12,"layout_only":["z.py:5-6"],"lockfile_changes":["poetry.lock"],)j"
            R"j("lockfile_changes_omitted":13,"layout_only_omitted":5,)j"
            R"j("withheld_files":6,"unanalysed_files":[{"path":"q.rb","language":"ruby","reason":"no_grammar"}],)j"
            R"j("unanalysed_files_omitted":7})j");
}

// A caller on its own, each case changing one member from the defaults.
TEST(ImpactDocument, CallerMembersAndWeightForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    ImpactCaller caller;
    const char* json;
  };
  auto with = [](auto change) {
    ImpactCaller c = caller("b.py", "1-2", 1.0);
    change(c);
    return c;
  };
  const Case cases[] = {
      {"defaults", with([](ImpactCaller&) {}), R"j({"path":"b.py","lines":"1-2","weight":1.0,"evidence":"resolved"})j"},
      {"fraction", with([](ImpactCaller& c) { c.weight = 0.125; }),
       R"j({"path":"b.py","lines":"1-2","weight":0.125,"evidence":"resolved"})j"},
      {"three decimals", with([](ImpactCaller& c) { c.weight = 0.3; }),
       R"j({"path":"b.py","lines":"1-2","weight":0.3,"evidence":"resolved"})j"},
      {"whole above one", with([](ImpactCaller& c) { c.weight = 12.0; }),
       R"j({"path":"b.py","lines":"1-2","weight":12.0,"evidence":"resolved"})j"},
      {"zero", with([](ImpactCaller& c) { c.weight = 0.0; }),
       R"j({"path":"b.py","lines":"1-2","weight":0.0,"evidence":"resolved"})j"},
      {"not a number", with([nan](ImpactCaller& c) { c.weight = nan; }),
       R"j({"path":"b.py","lines":"1-2","weight":null,"evidence":"resolved"})j"},
      {"infinite", with([inf](ImpactCaller& c) { c.weight = -inf; }),
       R"j({"path":"b.py","lines":"1-2","weight":null,"evidence":"resolved"})j"},
      {"call relation is the default", with([](ImpactCaller& c) { c.relation = CallerRelation::Call; }),
       R"j({"path":"b.py","lines":"1-2","weight":1.0,"evidence":"resolved"})j"},
      {"implementation", with([](ImpactCaller& c) {
         c.relation = CallerRelation::Implementation;
         c.evidence = CallerEvidence::Name;
       }),
       R"j({"path":"b.py","lines":"1-2","weight":1.0,"evidence":"name","relation":"implementation"})j"},
      {"file_tested false is left out", with([](ImpactCaller& c) { c.file_tested = false; }),
       R"j({"path":"b.py","lines":"1-2","weight":1.0,"evidence":"resolved"})j"},
  };
  for (const auto& c : cases) {
    ImpactReport r;
    r.name = "p";
    r.changed = {definition("a.py", std::nullopt, "1-1", {c.caller})};
    const std::string doc = serialize_impact_report(r);
    const std::string expected = std::string(R"j("callers":[)j") + c.json + "]";
    EXPECT_NE(doc.find(expected), std::string::npos) << c.what << "\n" << doc;
  }
}

TEST(ImpactDocument, DefinitionFlagsAndCountsAreLeftOutWhenUnset) {
  ImpactReport r;
  r.name = "p";
  r.changed = {definition("a.py", std::nullopt, "1-1")};
  const std::string doc = serialize_impact_report(r);
  EXPECT_NE(doc.find(R"j("changed":[{"path":"a.py","lines":"1-1","kind":"function","callers":[]}])j"),
            std::string::npos)
      << doc;
}

TEST(ImpactDocument, UnanalysedFileWithoutLanguageOrLines) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  write_unanalysed_files(o, "files", {unanalysed("a.bin", UnanalysedReason::Unreadable)});
  EXPECT_EQ(o.dump(), R"j({"files":[{"path":"a.bin","reason":"unreadable"}]})j");
}

// Every path member shows a key-shaped name redacted; the names were redacted
// before the document is written, the paths are redacted as it is written.
TEST(ImpactDocument, KeyShapedPathsAreRedacted) {
  const std::string key = "AKIAQWERTYUIOPASDFGH";
  const std::string file = "dir_" + key + "/" + key + ".py";
  ImpactReport r;
  r.name = key;
  r.changed_files = {file};
  r.untracked_files = {key + ".txt"};
  r.deleted_files = {key + ".rs"};
  r.changed = {definition(file, "f", "1-2", {caller(file, "5-6")})};
  r.changed[0].missed_in = {unanalysed(file, UnanalysedReason::ParsePartial, "python", {7})};
  r.stale_references = {StaleReference{file, key + ".old", "renamed to " + key + ".new", 4}};
  r.contracts = {Contract{file, "f", "public_api"}};
  r.layout_only = {file + "::g (3-4)"};
  r.lockfile_changes = {key + "/poetry.lock"};
  r.unanalysed_files = {unanalysed(file, UnanalysedReason::TooLarge, "python")};
  const std::string doc = serialize_impact_report(r);
  EXPECT_EQ(doc.find(key), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("changed_files":["dir_[REDACTED:aws_access_key]/[REDACTED:aws_access_key].py"])"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("untracked_files":["[REDACTED:aws_access_key].txt"])"), std::string::npos) << doc;
}

TEST(ImpactDocument, TextsThatAreNotUtf8AreRepairedNotThrown) {
  ImpactReport r;
  r.name = std::string("pro\xff");
  r.changed_files = {std::string("a\xc3.py"), "q\"\n.py"};
  r.changed = {definition(std::string("a\xc3.py"), std::string("f\xe2\x82"), "1-1")};
  std::string doc;
  ASSERT_NO_THROW(doc = serialize_impact_report(r));
  EXPECT_NE(doc.find("\"name\":\"pro\xef\xbf\xbd\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"changed_files\":[\"a\xef\xbf\xbd.py\",\"q\\\"\\n.py\"]"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"symbol\":\"f\xef\xbf\xbd\""), std::string::npos) << doc;
  EXPECT_TRUE(nlohmann::json::accept(doc));
}

}  // namespace
}  // namespace vornask
