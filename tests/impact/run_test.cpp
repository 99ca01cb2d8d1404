/*
 * Tests the impact run from its indexes to the finished report, over runs filled by hand, so that
 * fragments, graph edges, diff hunks and limits are the ones the test put in. Index tests pass a
 * fresh RunIndexes to one of the two build functions and read its maps; report tests give the same
 * kind of run to build_impact_report. The governor inside the run is shared state: limits recorded
 * on it before a call shape the report, and the builders record their own failures there.
 * Fragments have to be added before a graph is built, because the edges name them by position.
 */
#include "impact/run.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "pipeline/pipeline.hpp"
#include "impact/report_fixtures.hpp"
#include "support/fragment_fixtures.hpp"
#include "support/graph_fixtures.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::frag;
using testing::TempDir;
using testing::TempRepo;
using testing::TestEdge;

// Edge categories as the graph fixture takes them, in the third place of a TestEdge. An edge of
// the semantic kind must not create a test link, even when one of its ends is a test.
constexpr std::uint8_t kSemantic = 0, kTestEdge = 8;

// A prepared run made by hand over a real repository, so every input of the
// indexes and of the final assembly is chosen by the test.
struct Scene {
  // Declared before `run`, and so destroyed after it: the directory is still there while the run
  // that points into it is torn down.
  TempRepo repo;
  PreparedRun run;

  Scene() {
    run.root = repo.root();
    // Starts without caps, so a reason found on the governor later was put there by the test or by
    // the code it calls.
    run.governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  }
  std::string abs(const std::string& rel) const { return repo.root() + "/" + rel; }
  void add(const std::string& rel, std::uint32_t start, std::uint32_t end, FragmentKind kind,
           std::optional<std::string> symbol = std::nullopt, std::vector<std::string> identifiers = {}) {
    // Fragments carry absolute paths, while the indexes are read by paths relative to the root;
    // the build functions have to do that conversion, and a test fails at its first lookup if they
    // do not.
    Fragment f = frag(abs(rel), start, end, 10, kind, std::move(symbol));
    f.identifiers = StringSet(identifiers.begin(), identifiers.end());
    run.fragments.push_back(std::move(f));
  }
  // Takes the path relative to the root, unlike add(), and fills in only the new side of the hunk,
  // which is what the changed line ranges are worked out from.
  DiffFileHunks hunk(const std::string& rel, std::uint32_t start, std::uint32_t count) {
    DiffFileHunks h;
    h.path = rel;
    h.new_start = start;
    h.added_count = count;
    return h;
  }
};

TEST(ImpactIndexes, FragmentIndexPrefersTheDefinitionOverItsSignature) {
  Scene s;
  s.add("a.py", 1, 9, FragmentKind::FunctionSignature, "f");
  s.add("a.py", 1, 9, FragmentKind::Function, "f");
  s.add("b.py", 1, 9, FragmentKind::Class, "C");
  s.add("b.py", 1, 9, FragmentKind::ClassSignature, "C");
  s.add("c.py", 1, 9, FragmentKind::Function, "first");
  s.add("c.py", 1, 9, FragmentKind::Variable, "second");
  RunIndexes ix;
  build_first_indexes(ix, s.run, *s.run.governor);
  // Looks up by the id of the signature, yet gets the function added after it: same file and same
  // lines give the same id, and the definition replaces its signature. In b.py the definition
  // comes first and has to survive the signature that follows. In c.py neither entry is a
  // signature, so the first one stays.
  EXPECT_EQ(ix.fragment_by_id.at(s.run.fragments[0].id)->kind, FragmentKind::Function);
  EXPECT_EQ(ix.fragment_by_id.at(s.run.fragments[2].id)->kind, FragmentKind::Class);
  EXPECT_EQ(*ix.fragment_by_id.at(s.run.fragments[4].id)->symbol, "first");
}

TEST(ImpactIndexes, TestIndexFromTestEdgesAndTestFragments) {
  Scene s;
  s.add("src/a.py", 1, 5, FragmentKind::Function, "a");           // 0
  s.add("tests/test_a.py", 1, 5, FragmentKind::Function, "t1");   // 1
  s.add("tests/test_b.py", 1, 5, FragmentKind::Function, "t2");   // 2
  s.add("src/b.py", 1, 5, FragmentKind::Function, "b");           // 3
  s.add("src/c.py", 1, 5, FragmentKind::Function, "c");           // 4
  s.run.scoring.graph = testing::test_graph(s.run.fragments, {
                                                                 {2, 0, kTestEdge},  // a second test, later
                                                                 {0, 1, kTestEdge},  // code -> test, first
                                                                 {2, 3, kTestEdge},  // test -> code
                                                                 {1, 2, kTestEdge},  // both tests
                                                                 {4, 3, kTestEdge},  // neither
                                                                 {4, 1, kSemantic},  // not a test edge
                                                             });
  // The graph keeps its edges by (source, target): that is the order seen.
  RunIndexes ix;
  build_first_indexes(ix, s.run, *s.run.governor);
  // In graph order the edges run (0,1), (1,2), (2,0), (2,3), (4,1), (4,3). (0,1) links src/a.py to
  // test_a.py before (2,0) can offer test_b.py, and the first link is kept. (2,3) shows that the
  // test may be the source as well. src/c.py gets no link: its edge to a test is semantic, and its
  // test edge leads to ordinary code.
  EXPECT_EQ(ix.test_file_links.size(), 2u);
  EXPECT_EQ(ix.test_file_links.at("src/a.py"), "tests/test_a.py");
  EXPECT_EQ(ix.test_file_links.at("src/b.py"), "tests/test_b.py");
  ASSERT_EQ(ix.test_fragments.size(), 2u);
  EXPECT_TRUE(ix.tests_known());
}

TEST(ImpactIndexes, AStoppedGovernorEndsTheTestEdgeScan) {
  Scene s;
  s.add("src/a.py", 1, 5, FragmentKind::Function, "a");
  s.add("tests/test_a.py", 1, 5, FragmentKind::Function, "t");
  s.run.scoring.graph = testing::test_graph(s.run.fragments, {{1, 0, kTestEdge}});
  // The flag is raised before the build starts, so the scan has to notice it before it takes the
  // only test edge there is. The stop is also recorded as a reason, which lets a reader of the
  // result tell a cut scan from a project without tests.
  s.run.governor->cancel_flag()->store(true);
  RunIndexes ix;
  build_first_indexes(ix, s.run, *s.run.governor);
  EXPECT_TRUE(ix.test_file_links.empty());
  EXPECT_TRUE(s.run.governor->has_reason(LimitReason::Cancelled));
}

TEST(ImpactIndexes, ChangedLineRanges) {
  Scene s;
  s.run.diff_files = {s.hunk("a.py", 10, 3), s.hunk("a.py", 20, 0), s.hunk("b.py", 1, 1)};
  RunIndexes ix;
  build_first_indexes(ix, s.run, *s.run.governor);
  // Three lines added at 10 end at 10 + 3 - 1 = 12. A hunk that only deletes has a count of 0, and
  // a unified diff then gives the line before the gap: 20 becomes the empty range {21, 20}. Its
  // start lies past its end, so code that goes through the ranges must not take start <= end for
  // granted.
  EXPECT_EQ(ix.changed_ranges.at("a.py"), (std::vector<LineRange>{{10, 12}, {21, 20}}));
  EXPECT_EQ(ix.changed_ranges.at("b.py"), (std::vector<LineRange>{{1, 1}}));
}

TEST(ImpactIndexes, SecondPartOverTheRepository) {
  Scene s;
  s.repo.write("go.mod", "module x\n");
  s.repo.write("web/package.json", "{}\n");
  s.repo.write("web/tsconfig.app.json", "{}\n");
  s.repo.write("web/tsconfig.json", "{}\n");
  s.repo.write("tsconfig.base.json", "{}\n");
  s.repo.write("jsconfig.json", "{}\n");
  s.repo.write("docs/tsconfig.txt", "no\n");
  s.repo.write("src/a.py", "def run(): pass\n");
  s.repo.commit("one");
  s.repo.write("src/new.py", "x = 1\n");  // untracked, still listed
  s.add("src/a.py", 1, 1, FragmentKind::Function, "Run", {"run", "pass"});
  s.add("src/a.py", 2, 4, FragmentKind::Class, "Box", {"box"});
  // From here on the files exist only as fragments and were not written to the repository. They
  // still appear in `universe` below, which joins the git listing with the fragment paths, sorted
  // and without duplicates.
  s.add("src/b.py", 1, 1, FragmentKind::Function, "run");
  s.add("src/c.rs", 1, 5, FragmentKind::Impl, "run");
  s.add("src/d.py", 1, 1, FragmentKind::Variable, "run");
  s.add("src/e.py", 1, 1, FragmentKind::Chunk);
  s.run.deleted_files = {s.abs("old/gone.py")};
  s.run.renamed_files = {RenamePair{s.abs("old/was.py"), s.abs("src/is.py")}};
  RunIndexes ix;
  build_second_indexes(ix, s.run, *s.run.governor);

  EXPECT_EQ(ix.fragments_by_path.at("src/a.py").size(), 2u);
  EXPECT_EQ(ix.tokens_by_path.at("src/a.py"), (StringSet{"run", "pass", "box"}));
  EXPECT_EQ(ix.definition_count("python", "run"), 2u);  // Run and run; not the variable
  EXPECT_EQ(ix.definition_count("rust", "run"), 0u);    // an impl block is no definition
  EXPECT_EQ(ix.definition_count("python", "box"), 1u);
  // Unlike the counts above, which took Run and run together, this lookup keeps to the exact
  // spelling and to one file.
  EXPECT_TRUE(ix.defines("Run", "src/a.py"));
  EXPECT_FALSE(ix.defines("run", "src/a.py"));
  EXPECT_FALSE(s.run.governor->has_reason(LimitReason::ReadFailed));

  EXPECT_EQ(ix.universe, (std::vector<std::string>{"docs/tsconfig.txt", "go.mod", "jsconfig.json", "src/a.py",
                                                   "src/b.py", "src/c.rs", "src/d.py", "src/e.py", "src/new.py",
                                                   "tsconfig.base.json", "web/package.json",
                                                   "web/tsconfig.app.json", "web/tsconfig.json"}));
  // The top directory is written as the empty string, here because of go.mod; "web" holds
  // package.json.
  EXPECT_EQ(ix.project_roots, (StringSet{"", "web"}));
  EXPECT_TRUE(ix.known_paths.contains("old/gone.py"));
  EXPECT_TRUE(ix.known_paths.contains("old/was.py"));
  EXPECT_TRUE(ix.known_paths.contains("src/new.py"));
  // The two extra paths are the deleted file and the old name of the renamed one. They are gone
  // from disk but must stay known, so that text that still mentions them can be recognised. The
  // new name, src/is.py, is in neither the listing nor the fragments here and is not added.
  EXPECT_EQ(ix.known_paths.size(), ix.universe.size() + 2);
  // Not plain path order: a file called exactly tsconfig.json comes first, then jsconfig.json,
  // then the other tsconfig variants by path. docs/tsconfig.txt has the right beginning but is not
  // JSON and is left out.
  EXPECT_EQ(ix.path_config_files, (std::vector<std::string>{"web/tsconfig.json", "jsconfig.json",
                                                            "tsconfig.base.json", "web/tsconfig.app.json"}));
}

TEST(ImpactIndexes, AFailedListingKeepsTheFragmentPaths) {
  // A bare directory and not a repository, which is what makes the git listing fail.
  TempDir dir;
  PreparedRun run;
  run.root = dir.path();
  run.governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  run.fragments.push_back(frag(dir.path() + "/b.py", 1, 2));
  run.fragments.push_back(frag(dir.path() + "/a.py", 1, 2));
  RunIndexes ix;
  build_second_indexes(ix, run, *run.governor);
  // Only the fragment paths are left, and they come out sorted although b.py was added first. The
  // ReadFailed reason marks the list as incomplete.
  EXPECT_EQ(ix.universe, (std::vector<std::string>{"a.py", "b.py"}));
  EXPECT_TRUE(run.governor->has_reason(LimitReason::ReadFailed));
}

TEST(ImpactRun, FinalAssemblyFromThePreparedRun) {
  Scene s;
  s.repo.write("src/a.py", "x = 1\n");
  s.repo.commit("one");
  s.run.changed_files = {s.abs("src/a.py"), s.abs("src/new.py"), s.abs("src/b.py")};
  s.run.untracked_files = {s.abs("src/new.py")};
  s.run.deleted_files = {s.abs("old.py")};
  s.run.lockfile_changes = {"poetry.lock"};
  s.run.commit_count = 4;
  s.run.policy_excluded_count = 2;
  s.run.staged_label = "tree0123";
  s.run.range_text = "resolved";
  add_counter(*s.run.governor, {"secret/a", "secret/b", "secret/a"});
  record_file_degradation(*s.run.governor, LimitReason::FragmentLimit, "src/a.py");
  record_file_degradation(*s.run.governor, LimitReason::FileTooLarge, "elsewhere/big.py");
  record_degradation(*s.run.governor, LimitReason::Deadline);

  const ImpactReport r = build_impact_report(s.run, "main", std::nullopt, ImpactClock::now());
  EXPECT_EQ(r.schema, "vornask.impact.v1");
  EXPECT_EQ(r.name, std::filesystem::path(s.repo.root()).filename().string());
  EXPECT_EQ(r.range, "main");  // the caller's text, not the resolved one
  EXPECT_EQ(r.index_tree, "tree0123");
  EXPECT_FALSE(r.symbol);
  // The run names src/new.py among its changed files too; the report moves it to the untracked
  // list so that it does not appear twice.
  EXPECT_EQ(r.changed_files, (std::vector<std::string>{"src/a.py", "src/b.py"}));
  EXPECT_EQ(r.untracked_files, (std::vector<std::string>{"src/new.py"}));
  EXPECT_EQ(r.deleted_files, (std::vector<std::string>{"old.py"}));
  EXPECT_EQ(r.lockfile_changes, (std::vector<std::string>{"poetry.lock"}));
  EXPECT_EQ(r.commit_count, 4u);
  // The policy count of 2 plus the distinct names secret/a and secret/b: the name added twice
  // counts once, so the sum is 4 and not 5.
  EXPECT_EQ(r.withheld_files, 4u);
  // The fragment cap is left out, and a size cut outside the change does
  // not count against it.
  EXPECT_EQ(r.limits, (std::vector<LimitReason>{LimitReason::Deadline}));
  EXPECT_FALSE(r.empty);
  // The run has no fragments and no graph edges, so no test was ever seen.
  EXPECT_FALSE(r.tests_known);
  EXPECT_EQ(r.budget, DEFAULT_IMPACT_BUDGET);
}

TEST(ImpactRun, MissedInListsTheLimitedFilesThatNameATargetAsAWord) {
  Scene s;
  // Limited files the run could not analyse, each naming something in its own way.
  s.repo.write("lib/whole.py", "x = load_config()\n");
  // Holds load_config only inside longer names. Underscores, letters and digits belong to a word,
  // so neither load_config_v2 nor reload_config counts as a mention of it, though each is found
  // under its own full name.
  s.repo.write("lib/longer.py", "x = load_config_v2()  # reload_config\n");
  s.repo.write("lib/accent.py", "na\xc3\xafveload_config = 1\n");    // a letter before: no word
  s.repo.write("lib/digit.py", "load_config\xd9\xa3 = 1\n");          // an Arabic-Indic digit after
  s.repo.write("lib/cpp.py", "p.~Widget()\nx = a==b\n");
  s.repo.write("web/app.js", "load_config()\n");                        // another runtime
  for (const char* rel : {"lib/whole.py", "lib/longer.py", "lib/accent.py", "lib/digit.py", "lib/cpp.py",
                          "web/app.js"})
    record_file_degradation(*s.run.governor, LimitReason::FileTooLarge, rel);
  ImpactRun run(s.run, *s.run.governor, std::nullopt, std::nullopt, ImpactClock::now());
  // `own` is the file that defines the name, and it matters twice: that file is left out of the
  // answer, and its language decides which files could use the name at all. For src/own.py the
  // JavaScript file is not listed although it contains the word; for web/other.js it is the only
  // one.
  auto paths = [&](std::string_view name, std::string_view own) {
    std::vector<std::string> out;
    for (const UnanalysedFile& f : missed_in_files(run, name, own)) {
      EXPECT_EQ(f.reason, UnanalysedReason::TooLarge) << f.path;
      out.push_back(f.path);
    }
    return out;
  };
  using Paths = std::vector<std::string>;
  EXPECT_EQ(paths("load_config", "src/own.py"), (Paths{"lib/whole.py"}));
  EXPECT_EQ(paths("load_config", "lib/whole.py"), Paths{});  // its own file is not listed
  EXPECT_EQ(paths("reload_config", "src/own.py"), (Paths{"lib/longer.py"}));
  EXPECT_EQ(paths("load_config_v2", "src/own.py"), (Paths{"lib/longer.py"}));
  EXPECT_EQ(paths("config", "src/own.py"), Paths{});
  // Names with other characters than word ones are looked for in the text.
  EXPECT_EQ(paths("~Widget", "src/own.py"), (Paths{"lib/cpp.py"}));
  EXPECT_EQ(paths("a==b", "src/own.py"), (Paths{"lib/cpp.py"}));
  // The tilde before it and the parenthesis after it are no word characters, so the plain name
  // stands as a word inside "~Widget()".
  EXPECT_EQ(paths("Widget", "src/own.py"), (Paths{"lib/cpp.py"}));
  EXPECT_EQ(paths("~Gadget", "src/own.py"), Paths{});
  EXPECT_EQ(paths("p.~Widget", "src/own.py"), (Paths{"lib/cpp.py"}));
  EXPECT_EQ(paths("==", "src/own.py"), Paths{});  // a word character before it
  EXPECT_EQ(paths("load_config", "web/other.js"), (Paths{"web/app.js"}));
}

TEST(ImpactRun, EmptyOnlyWithoutFindingsLimitsAndLockFiles) {
  struct Case {
    const char* what;
    std::function<void(PreparedRun&)> setup;
    bool empty;
  };
  // Changed files alone are no finding, and a fragment cap is not counted as a limit, so both
  // leave the report empty. A lock file change or a cancelled run is something the reader has to
  // be told, even when no symbol was found.
  const Case cases[] = {
      {"clean", [](PreparedRun&) {}, true},
      {"changed files alone", [](PreparedRun& p) { p.changed_files = {"a.py"}; }, true},
      {"only the fragment cap",
       [](PreparedRun& p) {
         p.changed_files = {"a.py"};
         record_file_degradation(*p.governor, LimitReason::FragmentLimit, "a.py");
       },
       true},
      {"a lock file", [](PreparedRun& p) { p.lockfile_changes = {"Cargo.lock"}; }, false},
      {"a limit", [](PreparedRun& p) { record_degradation(*p.governor, LimitReason::Cancelled); }, false},
  };
  for (const auto& c : cases) {
    // A new scene for each case, because limits stay on the governor once recorded and would carry
    // over into the next one.
    Scene s;
    s.repo.commit("empty");
    c.setup(s.run);
    const ImpactReport r = build_impact_report(s.run, std::nullopt, std::nullopt, ImpactClock::now());
    EXPECT_EQ(r.empty, c.empty) << c.what;
    EXPECT_FALSE(r.range) << c.what;
  }
}

TEST(ImpactRun, TimeoutsTheClockCannotHoldMeanNoDeadline) {
  // The same saturating rule as the governor's: a huge timeout never fails.
  for (std::uint64_t secs : {std::numeric_limits<std::uint64_t>::max(),
                             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                             std::uint64_t{10'000'000'000}, std::uint64_t{1} << 40}) {
    // A plain addition would overflow here. On a clock that counts nanoseconds in 64 signed bits
    // the range ends near 9.2 billion seconds, so 10,000,000,000 is already past it, and the
    // largest unsigned value does not even fit a signed count of seconds. Wrapped round, such a
    // deadline could lie in the past and end the run at once.
    EXPECT_EQ(impact_deadline(secs), ImpactClock::time_point::max()) << secs;
  }
  // impact_deadline reads the clock itself, somewhere between the two readings taken here, so the
  // result can only be held between bounds and not compared for equality.
  const auto before = ImpactClock::now();
  const auto d = impact_deadline(300);
  EXPECT_GE(d, before + std::chrono::seconds(300));
  EXPECT_LE(d, ImpactClock::now() + std::chrono::seconds(300));
}

TEST(ImpactRun, ChangedDefinitionsOrder) {
  using testing::caller;
  using testing::definition;
  std::vector<ChangedSymbol> changed = {
      definition("b.py", "x", "12-30"),
      definition("b.py", "y", "100-120"),
      definition("a.py", "z", "5-6"),
      definition("c.py", "w", "1-2", {caller("d.py", "1-1")}),
      definition("c.py", "v", "3-4"),
  };
  changed[4].commits = 3;
  sort_changed_definitions(changed);
  std::vector<std::string> order;
  for (const auto& d : changed) order.push_back(*d.symbol);
  // A definition with callers comes first, ahead of one with more commits; then the commits
  // decide, then the path, which puts a.py before b.py. Within b.py, "100-120" stands before
  // "12-30", which is how the two compare as text and not as line numbers.
  EXPECT_EQ(order, (std::vector<std::string>{"w", "v", "z", "y", "x"}));
}

}  // namespace
}  // namespace vornask
