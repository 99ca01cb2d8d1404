#include "pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <sys/wait.h>
#include <unistd.h>

#include "pipeline/locate.hpp"
#include "support/fragment_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::TempRepo;

// A prepared run leaves the base of its range on the governor: the co-change
// builder reads history up to there (its own tests give it the label).
TEST(PreparedRun, LeavesTheBaseOfItsRangeOnTheGovernor) {
  TempRepo repo;
  repo.write("a.py", "x = 1\n");
  repo.commit("c1");
  const std::string one = repo.head();
  repo.write("a.py", "x = 2\n");
  repo.commit("c2");
  auto run = prepare_run(repo.root(), PrepareTarget{PrepareTargetKind::Range, one + "..HEAD"}, {}, 0.5,
                         scoring_mode_named("ppr"), 60, false);
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_EQ(run->governor->base_label(), std::optional<std::string>(one));
}

// A finished run is freed beside the caller, yet the next run starts only
// once it is gone; and a child forked meanwhile, which has no thread freeing
// it, does not wait for one.
TEST(PreparedRun, ReleaseEndsBeforeTheNextRunAndNeverHoldsUpAForkedChild) {
  testing::TempDir plain;
  auto large_run = [] {
    PreparedRun run;
    run.fragments.resize(300000);
    for (std::size_t i = 0; i < run.fragments.size(); ++i) {
      run.fragments[i].id = fragment_id("src/f" + std::to_string(i % 500) + ".py", 1 + i, 1 + i);
      run.fragments[i].content = make_shared_str(std::string(96, 'x'));
    }
    return run;
  };
  auto next_run = [&] {
    return prepare_run(plain.path(), PrepareTarget{}, {}, 0.6, scoring_mode_named("ego"), 60, false);
  };

  PreparedRun first = large_run();
  const std::weak_ptr<const std::string> text = first.fragments.back().content;
  release_prepared_run(std::move(first));
  ASSERT_FALSE(next_run());
  EXPECT_TRUE(text.expired());

  release_prepared_run(large_run());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a child left waiting dies of it
    _exit(next_run() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SymbolQuery, AcceptedForms) {
  struct Case {
    std::string query;
    std::optional<std::string> path;
    std::string qualified, name;
    std::optional<std::string> owner;
  };
  std::vector<Case> cases = {
      {"helper", std::nullopt, "helper", "helper", std::nullopt},
      {"src/lib.py:f", "src/lib.py", "f", "f", std::nullopt},
      {"Owner.name", std::nullopt, "Owner.name", "name", "Owner"},
      {"Owner::name", std::nullopt, "Owner.name", "name", "Owner"},
      {"mod::Owner.name", std::nullopt, "mod.Owner.name", "name", "Owner"},
      {"a::b:c", "a::b", "c", "c", std::nullopt},
      {"$x-y", std::nullopt, "$x-y", "$x-y", std::nullopt},
      {"größe", std::nullopt, "größe", "größe", std::nullopt},
  };
  for (const auto& c : cases) {
    auto q = parse_symbol_query(c.query);
    ASSERT_TRUE(q) << c.query;
    EXPECT_EQ(q->path, c.path) << c.query;
    EXPECT_EQ(q->qualified, c.qualified) << c.query;
    EXPECT_EQ(q->name, c.name) << c.query;
    EXPECT_EQ(q->owner, c.owner) << c.query;
  }
}

TEST(SymbolQuery, MalformedForms) {
  for (std::string bad : {"", "a..b", "1abc", "a b", "a::", "::a", ":name"}) {
    auto q = parse_symbol_query(bad);
    ASSERT_FALSE(q) << bad;
    ASSERT_NE(q.error().symbol_query(), nullptr);
    EXPECT_TRUE(q.error().symbol_query()->malformed);
    EXPECT_EQ(q.error().display(), "--symbol takes NAME, PATH:NAME or a qualified Owner.NAME, got " + bad);
  }
}

TEST(Lockfiles, NamesAreExact) {
  EXPECT_TRUE(is_lockfile("/r/Cargo.lock"));
  EXPECT_TRUE(is_lockfile("web/package-lock.json"));
  EXPECT_TRUE(is_lockfile("cabal.project.freeze"));
  EXPECT_FALSE(is_lockfile("cargo.lock"));
  EXPECT_FALSE(is_lockfile("a/.."));
  EXPECT_FALSE(is_lockfile("Cargo.lock.bak"));
}

TEST(Numbers, DisplayAndTau) {
  EXPECT_EQ(display_f64(1.0), "1");
  EXPECT_EQ(display_f64(-1.0), "-1");
  EXPECT_EQ(display_f64(0.5), "0.5");
  EXPECT_EQ(display_f64(std::nan("")), "NaN");
  EXPECT_TRUE(check_tau(-0.0));
  EXPECT_TRUE(check_tau(std::nullopt));
  EXPECT_EQ(check_tau(-1.0).error().display(), "tau must be a finite value >= 0, got -1");
}

class Changes : public ::testing::Test {
 protected:
  TempRepo repo;
  Result<vornask::Changes> collect(std::optional<std::string> base, bool untracked = true) {
    auto gov = governor_from_env(60);
    GovernorScope scope(gov);
    return collect_changes(repo.root(), base, false, std::nullopt, {}, untracked, gov, RunClock::now());
  }
};

TEST_F(Changes, ModifiedUntrackedAndSecretFiles) {
  repo.write("src/a.py", "def f():\n    return 1\n");
  repo.commit("one");
  repo.write("src/a.py", "def f():\n    return 2\n");
  repo.write("new.txt", "x\ny\nz");
  repo.write("empty.txt", "");
  repo.write("bin.dat", std::string("a\0b", 3));
  repo.write("id_rsa", "secret\n");
  auto c = collect("HEAD");
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_TRUE(c->full);
  const auto& cs = *c->full;
  std::vector<std::string> rel;
  for (const auto& f : cs.changed_files) rel.push_back(relative_path_string(repo.root(), f));
  EXPECT_EQ(rel, (std::vector<std::string>{"src/a.py", "empty.txt", "new.txt"}));
  EXPECT_EQ(cs.policy_excluded_count, 1u);
  bool found = false;
  for (const auto& h : cs.hunks) {
    if (relative_path_string(repo.root(), *h.path) == "new.txt") {
      found = true;
      EXPECT_EQ(h.new_start, 1u);
      EXPECT_EQ(h.new_count, 3u);
    }
    EXPECT_NE(relative_path_string(repo.root(), *h.path), "empty.txt");
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(cs.untracked_files.size(), 2u);
  EXPECT_EQ(cs.base_label, std::optional<std::string>("HEAD"));
}

TEST_F(Changes, AFileWhoseLinesPassTheChangedFileLimitKeepsOnlyItsHeaders) {
  repo.write("small.py", "a = 1\n");
  repo.write("big.py", "b = 0\n");
  repo.commit("one");
  std::string big;
  for (int i = 0; big.size() <= 5'100'000; ++i) big += "value_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  repo.write("big.py", big);
  repo.write("small.py", "a = 2\n");
  repo.commit("two");
  auto gov = governor_from_env(60);
  GovernorScope scope(gov);
  auto c = collect_changes(repo.root(), std::string("HEAD~1..HEAD"), false, std::nullopt, {}, false, gov,
                           RunClock::now());
  ASSERT_TRUE(c && c->full) << (c ? "" : c.error().display());
  const ChangeSet& cs = *c->full;
  EXPECT_LT(cs.diff_text.size(), 2000u);
  EXPECT_NE(cs.diff_text.find("+++ b/big.py\n@@ -1 +1,"), std::string::npos) << cs.diff_text;
  EXPECT_NE(cs.diff_text.find("-a = 1\n+a = 2\n"), std::string::npos) << cs.diff_text;
  EXPECT_EQ(limit_snapshot(*gov), (std::vector<LimitedFile>{{"big.py", LimitReason::FileTooLarge}}));
  // The runs of the big file are gone, its hunks stay: a content change.
  auto runs = parse_diff_hunks(cs.diff_text);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].path, "small.py");
  auto classes = classify_change(repo.root(), cs.changed_files, cs.hunks, runs, {});
  ASSERT_EQ(classes.size(), 2u);
  EXPECT_EQ(classes[0].path, "big.py");
  EXPECT_EQ(classes[0].reason, std::string_view("multi-line hunks"));
}

TEST_F(Changes, LockfileOnlyChangeHasNoHunks) {
  repo.write("Cargo.lock", "a\n");
  repo.write("package-lock.json", "{}\n");
  repo.commit("one");
  repo.write("Cargo.lock", "b\n");
  repo.write("package-lock.json", "{\"a\":1}\n");
  auto c = collect("HEAD");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->full);
  EXPECT_EQ(c->none.lockfile_changes, (std::vector<std::string>{"Cargo.lock", "package-lock.json"}));
  EXPECT_TRUE(c->none.changed_files.empty());
}

TEST_F(Changes, RangeMessagesAndRevisions) {
  repo.write("a.txt", "1\n");
  std::string a = repo.commit("first");
  repo.write("a.txt", "2\n");
  repo.commit("second\n\nbody");
  repo.write("a.txt", "3\n");
  std::string b = repo.commit("third");
  auto c = collect(a + ".." + b, false);
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_TRUE(c->full);
  EXPECT_EQ(c->full->source_revisions, (std::vector<std::string>{b, a}));
  EXPECT_EQ(c->full->commit_count, std::optional<std::uint64_t>(2));
  EXPECT_EQ(c->full->commit_messages.size(), 2u);
  EXPECT_EQ(c->full->commit_message, std::optional<std::string>("third"));
  EXPECT_EQ(c->full->base_label, std::optional<std::string>(a));
}

TEST_F(Changes, IgnoredAndRenamedPaths) {
  repo.write("keep.py", "x = 1\n");
  repo.write("old.py", "y = 1\nz = 2\nw = 3\n");
  repo.commit("one");
  repo.write(".vornask/ignore", "hidden/\n");
  repo.write("hidden/h.py", "h = 1\n");
  repo.git({"mv", "old.py", "new.py"});
  repo.write("keep.py", "x = 2\n");
  auto c = collect("HEAD");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->full);
  for (const auto& f : c->full->changed_files) {
    EXPECT_EQ(f.find("hidden"), std::string::npos) << f;
    EXPECT_EQ(f.find("old.py"), std::string::npos) << f;
  }
}

TEST_F(Changes, IgnoredPathsAreNamedOrCounted) {
  repo.write("keep.py", "x = 1\n");
  repo.write("tool.py", "t = 1\nu = 2\nv = 3\n");
  repo.commit("one");
  repo.write(".vornask/ignore", "hidden/\n");
  repo.commit("rules");
  // A pure rename into an ignored folder has no hunk, yet it is named.
  std::filesystem::create_directories(repo.root() + "/hidden");
  repo.git({"mv", "tool.py", "hidden/tool.py"});
  auto c = collect("HEAD");
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_FALSE(c->full);
  EXPECT_EQ(c->none.ignored_changes, (std::vector<std::string>{"hidden/tool.py"}));
  EXPECT_TRUE(c->none.changed_files.empty());
  EXPECT_EQ(c->none.policy_excluded_count, 0u);

  // An edit beside it: the renamed path stays named once, the edit is listed.
  repo.write("hidden/tool.py", "t = 1\nu = 2\nv = 4\n");
  repo.write("keep.py", "x = 2\n");
  c = collect("HEAD");
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_TRUE(c->full);
  EXPECT_EQ(c->full->ignored_changes, (std::vector<std::string>{"hidden/tool.py"}));
  EXPECT_EQ(c->full->changed_files.size(), 1u);

  // Rules that cannot be read withhold everything: counted, never named.
  repo.write(".vornask/ignore", std::string("\xff\xfe not text\n"));
  c = collect("HEAD");
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_FALSE(c->full);
  EXPECT_TRUE(c->none.ignored_changes.empty());
  EXPECT_TRUE(c->none.changed_files.empty());
  EXPECT_EQ(c->none.policy_excluded_count, 3u);  // keep.py, hidden/tool.py, .vornask/ignore
}

TEST(Locate, DocumentBytesAndTrim) {
  LocateDocument d;
  d.name = "proj";
  d.budget_tokens = 0;
  auto item = [](std::string path, std::string lines, std::optional<std::string> role) {
    LocateItem it;
    it.path = path;
    it.lines = lines;
    it.kind = "function";
    it.role = role;
    it.score = 2.0;
    it.tokens = 10;
    LocateReason r;
    r.type = role ? LocateReason::Type::Changed : LocateReason::Type::PostPass;
    it.reasons.push_back(r);
    return it;
  };
  d.items = {item("A", "1-9", "changed"), item("B\"\n", "3-5", std::nullopt), item("C", "1-2", std::nullopt),
             item("A", "20-30", "changed")};
  d.item_count = 4;
  d.summary = locate_summary(d.items);
  d.coverage.confidence = 0.46;
  std::string text = locate_document_text(d);
  EXPECT_EQ(text.substr(0, 48), "{\"schema\":\"vornask.locate.v1\",\"name\":\"proj\",\"bud");
  EXPECT_NE(text.find("{\"path\":\"B\\\"\\n\",\"lines\":\"3-5\",\"kind\":\"function\",\"score\":2.0,\"tokens\":10,"
                      "\"reasons\":[{\"type\":\"post_pass\"}]}"),
            std::string::npos);
  EXPECT_NE(text.find("\"summary\":{\"files\":3,\"changed\":2,\"context\":2,\"tests\":0}"), std::string::npos);
  EXPECT_EQ(text.find("coverage"), std::string::npos);

  d.budget_tokens = 1;
  trim_locate_to_budget(d);
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0].lines, "1-9");
  EXPECT_EQ(d.overflow_count, 3u);
  EXPECT_EQ(d.coverage.limit_reasons, (std::vector<LimitReason>{LimitReason::SelectionBudgetExceeded}));
  EXPECT_NE(locate_document_text(d).find("\"coverage\":{\"limit_reasons\":[\"selection_budget_exceeded\"],"
                                         "\"confidence\":0.46}"),
            std::string::npos);
}

}  // namespace
}  // namespace vornask

namespace vornask {
namespace {

TEST(ChangedSymbols, InnermostNamesOfTheWorkingTreeChange) {
  testing::TempRepo repo;
  repo.write("a.py",
             "class Box:\n    size = 1\n\n    def grow(self):\n        return 1\n\n    def shrink(self):\n"
             "        return 2\n\n\ndef helper():\n    return 3\n");
  repo.write("b.py", "def helper():\n    return 4\n");
  repo.commit("one");
  EXPECT_TRUE(changed_symbols_since_head(repo.root()).empty());
  repo.write("a.py",
             "class Box:\n    size = 1\n\n    def grow(self):\n        return 10\n\n    def shrink(self):\n"
             "        return 20\n\n\ndef helper():\n    return 3\n");
  repo.write("b.py", "def helper():\n    return 40\n");
  EXPECT_EQ(changed_symbols_since_head(repo.root()), (std::vector<std::string>{"grow", "helper", "shrink"}));
  testing::TempDir plain;
  EXPECT_TRUE(changed_symbols_since_head(plain.path()).empty());
}

}  // namespace
}  // namespace vornask

// ---------------------------------------------------------------------------
// Score and select on hand-made prepared runs

namespace vornask {
namespace {

// A context-road prepare of `range` in `repo`.
Result<PreparedRun> prepare_range(const TempRepo& repo, const std::string& range, double alpha = 0.6,
                                  ScoringMode mode = scoring_mode_named("ego")) {
  return prepare_run(repo.root(), PrepareTarget{PrepareTargetKind::Range, range}, {}, alpha, mode, 60, false);
}

PreparedRun bare_run(const std::string& root) {
  PreparedRun run;
  run.root = root;
  run.governor = governor_from_env(60);
  return run;
}

TEST(ScoreAndSelect, TheRunsBudgetMessagesAndSharesReachTheSelection) {
  testing::TempDir dir;
  PreparedRun run = bare_run(dir.path());
  const Fragment changed = testing::frag(dir.path() + "/c.py", 1, 1, 4000);
  const Fragment other = testing::frag(dir.path() + "/o.py", 1, 2, 10);
  run.fragments = {changed, other};
  run.changed_ids = {changed.id};
  run.scoring.scores = {{other.id, 0.5}};
  run.commit_messages = {"one", "two"};
  run.commit_message = "one\ntwo";
  run.header_overhead = 30;
  run.changed_files = {dir.path() + "/c.py"};

  ScoredSelection given = score_and_select(run, 1234, std::nullopt);
  EXPECT_EQ(given.requested_budget, 1234u);
  EXPECT_EQ(given.budget_tokens, 1234u);
  EXPECT_EQ(given.fragment_budget, 1234u - 30u - 8u);
  EXPECT_EQ(given.commit_messages, run.commit_messages);
  ScoredSelection fallback = score_and_select(run, std::nullopt, std::nullopt);
  EXPECT_EQ(fallback.requested_budget, std::nullopt);
  EXPECT_EQ(fallback.budget_tokens, 8000u);  // the changed fragment counts 1500 of its 4000

  // The rescue share the run's configuration holds decides whether the
  // unchanged file gets its strong fragment.
  auto has_other = [&](const ScoredSelection& sel) {
    for (const auto& f : sel.fragments)
      if (f.id == other.id) return true;
    return false;
  };
  EXPECT_TRUE(has_other(given));
  run.config.rescue.budget_fraction = 0.0;
  EXPECT_FALSE(has_other(score_and_select(run, 1234, std::nullopt)));
}

TEST(ScoreAndSelect, ChangedFilesWithoutSelectionGetAWholeFileCandidate) {
  testing::TempDir dir;
  auto lines = [](int n, const std::string& head) {
    std::string t = head;
    for (int i = head.empty() ? 1 : 2; i <= n; ++i) t += "var v" + std::to_string(i) + " = 1\n";
    return t;
  };
  const std::string generated = "// Code generated by protoc-gen-go. DO NOT EDIT.\n";
  struct Case {
    std::string name, text;
    std::optional<std::uint32_t> end;  // none: the file gets nothing
    std::string tail;
  };
  std::vector<Case> cases = {
      // A generated file keeps its head: the range ends on the last line kept,
      // not on the note that follows it.
      {"gen31.pb.go", lines(31, generated), 30, "var v30 = 1\n# ... [1 more lines]"},
      {"gen40.pb.go", lines(40, generated), 30, "var v30 = 1\n# ... [10 more lines]"},
      {"gen30.pb.go", lines(30, generated), 30, "var v30 = 1\n"},
      {"plain.go", lines(40, ""), 40, "var v40 = 1\n"},
      {"blank.txt", " \n\t\n\n", std::nullopt, ""},
      {"ab.py", "ab = cd\n", 1, "ab = cd\n"},
  };
  PreparedRun run = bare_run(dir.path());
  for (const auto& c : cases) {
    dir.write(c.name, c.text);
    run.changed_files.push_back(dir.path() + "/" + c.name);
    run.change_entries.push_back({c.name, ChangeClass::Content, ""});
  }
  ScoredSelection sel = score_and_select(run, 100000, std::nullopt);
  for (const auto& c : cases) {
    const Fragment* got = nullptr;
    for (const auto& f : sel.fragments)
      if (f.id.path() == dir.path() + "/" + c.name) got = &f;
    if (!c.end) {
      EXPECT_EQ(got, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_EQ(got->id.start_line(), 1u) << c.name;
    EXPECT_EQ(got->id.end_line(), *c.end) << c.name;
    EXPECT_EQ(got->kind, FragmentKind::Chunk) << c.name;
    EXPECT_TRUE(got->content->ends_with(c.tail)) << c.name << ": " << *got->content;
    EXPECT_EQ(got->token_count, text_tokens(*got->content) + 40) << c.name;
  }
  // The identifier set is the one every parsed fragment has: two-letter names count.
  for (const auto& f : sel.fragments)
    if (f.id.path().ends_with("/ab.py")) {
      EXPECT_EQ(f.identifiers, (StringSet{"ab", "cd"}));
    }
  EXPECT_TRUE(sel.limit_reasons.empty());
}

TEST(ScoreAndSelect, EvidenceBudgetOnlyForChangedFilesThatHaveFragments) {
  testing::TempDir dir;
  dir.write("a.py", "def f():\n    return 1\n");
  dir.write("n.txt", "note\n");
  const std::string a = dir.path() + "/a.py", n = dir.path() + "/n.txt";
  struct Case {
    std::vector<std::string> changed;
    std::uint32_t budget;
    bool exceeded;
  };
  std::vector<Case> cases = {
      {{a, n}, 10, true},      // the budget is all reserve: a.py's fragment cannot be placed
      {{n}, 10, false},        // n.txt has no fragment at all
      {{a, n}, 100000, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    PreparedRun run = bare_run(dir.path());
    run.fragments.push_back(testing::make_fragment({a, 1, 2, 50, FragmentKind::Function, "f", "def f():\n    return 1\n", {}}));
    run.changed_files = cases[i].changed;
    for (const auto& p : run.changed_files) run.change_entries.push_back({relative_path_string(run.root, p), ChangeClass::Content, ""});
    ScoredSelection sel = score_and_select(run, cases[i].budget, std::nullopt);
    EXPECT_EQ(sel.limit_reasons.size(), cases[i].exceeded ? 1u : 0u) << "case " << i;
    if (cases[i].exceeded) {
      EXPECT_EQ(sel.limit_reasons[0], LimitReason::EvidenceBudgetExceeded);
    }
  }
}

TEST(ScoreAndSelect, TraceLineWheneverTheVariableIsSet) {
  testing::TempDir dir;
  PreparedRun run = bare_run(dir.path());
  const char* values[] = {"", "1", "\xff"};
  for (const char* value : values) {
    testing::ScopedEnv env{{"VORNASK_TRACE_BUILDERS", value}};
    ::testing::internal::CaptureStderr();
    (void)score_and_select(run, 1000, std::nullopt);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("selection ensure_changed: 0.0s\n"), std::string::npos) << "value '" << value << "': " << err;
  }
  testing::ScopedEnv env{{"VORNASK_TRACE_BUILDERS", nullptr}};
  ::testing::internal::CaptureStderr();
  (void)score_and_select(run, 1000, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("ensure_changed"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Prepare

TEST(Prepare, HeaderOverheadCountsTheListedChange) {
  TempRepo repo;
  repo.write("a.py", "def f():\n    return 1\n");
  repo.write("b.py", "def g():\n    return 1\n");
  repo.commit("one");
  repo.write("a.py", "def f():\n    return 2\n");
  repo.commit("second subject\n\nbody");
  repo.write("b.py", "def g():\n    return 2\n");
  struct Case {
    std::string range;
    std::string subject;
  };
  for (const Case& c : {Case{"HEAD", ""}, Case{"HEAD~1..HEAD", "second subject\n"}}) {
    auto run = prepare_range(repo, c.range);
    ASSERT_TRUE(run) << run.error().display();
    ASSERT_EQ(run->changed_files.size(), 1u) << c.range;
    EXPECT_TRUE(std::filesystem::path(run->changed_files[0]).is_absolute()) << c.range;
    // The path as the document lists it: relative, whatever folder the repository sits in.
    std::string text = c.subject + relative_path_string(repo.root(), run->changed_files[0]) + "\n";
    EXPECT_EQ(run->header_overhead, text_tokens(text) + 4 + 24) << c.range;
    RunResult doc = assemble_context(*run, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(doc.diagnostics);
    const RunDiagnostics& d = *doc.diagnostics;
    EXPECT_EQ(d.scoring_selection_ms, d.graph_build_ms + d.scoring_ms + d.selection_ms);
    EXPECT_EQ(d.total_ms, d.pre_phase_ms + d.parse_changed_ms + d.universe_walk_ms + d.discovery_ms +
                              d.parse_discovered_ms + d.tokenization_ms + d.graph_build_ms + d.scoring_ms +
                              d.selection_ms);
    EXPECT_GT(d.pre_phase_ms, 0.0);
    EXPECT_GT(d.peak_rss_bytes, 0u);
  }
}

TEST(Prepare, ChangeWithoutHunksTakesTheShortRoad) {
  TempRepo repo;
  repo.write("Cargo.lock", "a\n");
  repo.write("x.py", "x = 1\n");
  repo.commit("one");
  repo.write("Cargo.lock", "b\n");
  auto run = prepare_range(repo, "HEAD", 0.3, scoring_mode_named("ppr"));
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_TRUE(run->fragments.empty());
  EXPECT_EQ(run->lockfile_changes, (std::vector<std::string>{"Cargo.lock"}));
  // Whatever the call asked, the short road scores as "ego" with the default alpha.
  EXPECT_EQ(run->scoring_params.mode, scoring_mode_named("ego"));
  EXPECT_EQ(run->scoring_params.alpha, kDefaultAlpha);
  for (double t : {run->pre_phase_ms, run->parse_changed_ms, run->universe_walk_ms, run->discovery_ms,
                   run->parse_discovered_ms, run->tokenization_ms, run->graph_build_ms, run->scoring_ms})
    EXPECT_EQ(t, 0.0);
  EXPECT_EQ(run->header_overhead, text_tokens("Cargo.lock\n") + 24);
  RunResult doc = assemble_empty_context(*run);
  EXPECT_FALSE(doc.diagnostics);
}

TEST(Prepare, SymbolPathIsCheckedLikeAPathFilter) {
  TempRepo repo;
  repo.write("a.py", "def f():\n    return 1\n");
  repo.commit("one");
  for (std::string query : std::vector<std::string>{"../a.py:f", "-a.py:f", "a\x01.py:f", "/etc/passwd:f"}) {
    auto run = prepare_run(repo.root(), PrepareTarget{PrepareTargetKind::Symbol, query}, {}, 0.6, scoring_mode_named("ego"), 60, true);
    ASSERT_FALSE(run) << query;
    ASSERT_NE(run.error().git(), nullptr) << query << ": " << run.error().display();
    EXPECT_EQ(run.error().git()->kind(), GitError::Kind::InvalidPath) << query;
  }
  // Like a path filter, an absolute path inside the repository reads as its relative form.
  for (std::string query : {std::string("a.py:f"), repo.root() + "/a.py:f"}) {
    auto ok = prepare_run(repo.root(), PrepareTarget{PrepareTargetKind::Symbol, query}, {}, 0.6, scoring_mode_named("ego"), 60, true);
    ASSERT_TRUE(ok) << query << ": " << ok.error().display();
    EXPECT_FALSE(ok->fragments.empty()) << query;
  }
}

}  // namespace
}  // namespace vornask

namespace vornask {
namespace {

// Lines 1-9 are assignments, lines 10-29 one function.
std::string excerpt_fixture(int changed_a = 0, int changed_b = 0) {
  std::string t;
  for (int i = 1; i <= 9; ++i) t += "x" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  t += "def big():\n";
  for (int i = 11; i <= 29; ++i)
    t += "    v" + std::to_string(i) + " = " + std::to_string(i == changed_a || i == changed_b ? 1000 + i : i) + "\n";
  return t;
}

TEST(Prepare, ExcerptsOfLongChangedFragments) {
  struct Case {
    std::string name, after;
    std::uint32_t fn_start;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> excerpt;
    std::string before_prefix;  // a line above the function before the change
  };
  std::string short_fn = "def small():\n";
  for (int i = 2; i <= 11; ++i) short_fn += "    s" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  std::string short_after = short_fn;
  short_after.replace(short_after.find("s6 = 6"), 6, "s6 = 60");
  // Deleting the first line of the file leaves a hunk at new-side line 0,
  // which counts as line 1: the function then starts there.
  std::string top = excerpt_fixture();
  top = top.substr(top.find("def big"));
  std::vector<Case> cases = {
      {"one line in the middle", excerpt_fixture(20), 10, std::pair{17u, 23u}, ""},
      {"both ends", excerpt_fixture(11, 28), 10, std::nullopt, ""},
      {"first line of the file deleted", top, 1, std::pair{1u, 4u}, "# head\n"},
  };
  for (const auto& c : cases) {
    TempRepo repo;
    repo.write("m.py", c.before_prefix + (c.before_prefix.empty() ? excerpt_fixture() : top));
    repo.write("s.py", short_fn);
    repo.commit("one");
    repo.write("m.py", c.after);
    repo.write("s.py", short_after);
    auto run = prepare_range(repo, "HEAD");
    ASSERT_TRUE(run) << c.name << ": " << run.error().display();
    for (const auto& [id, e] : run->excerpts) {
      EXPECT_FALSE(id.path().ends_with("/s.py")) << c.name << ": an 11-line fragment got an excerpt";
      EXPECT_EQ(e.kind, FragmentKind::Excerpt);
    }
    const Fragment* fn = nullptr;
    for (const auto& f : run->fragments)
      if (f.id.path().ends_with("/m.py") && f.symbol == std::optional<std::string>("big") &&
          f.kind == FragmentKind::Function)
        fn = &f;
    ASSERT_NE(fn, nullptr) << c.name;
    EXPECT_EQ(fn->id.start_line(), c.fn_start) << c.name;
    auto it = run->excerpts.find(fn->id);
    if (!c.excerpt) {
      EXPECT_EQ(it, run->excerpts.end()) << c.name;
      continue;
    }
    ASSERT_NE(it, run->excerpts.end()) << c.name;
    EXPECT_EQ(it->second.id.start_line(), c.excerpt->first) << c.name;
    EXPECT_EQ(it->second.id.end_line(), c.excerpt->second) << c.name;
    EXPECT_EQ(it->second.symbol, std::optional<std::string>("big"));
    const auto& e = it->second;
    EXPECT_EQ(std::count(e.content->begin(), e.content->end(), '\n'), e.id.end_line() - e.id.start_line())
        << *e.content;
    EXPECT_FALSE(e.content->ends_with("\n"));
    EXPECT_EQ(it->second.token_count, text_tokens(*it->second.content) + 40);
  }
}

}  // namespace
}  // namespace vornask

namespace vornask {
namespace {

TEST(Assemble, FileImportsNameReadsOnlyImportLines) {
  testing::TempDir dir;
  struct Case {
    std::string file, text;
    std::vector<std::string> names;
    bool expected;
  };
  std::vector<Case> cases = {
      {"a.py", "x = 1\n    from pkg.util import x\n", {"util"}, true},
      {"b.c", "#include <util.h>\n", {"h"}, true},
      {"c.c", "#include<util.h>\n", {"util"}, true},
      {"d.js", "const u = require('util')\n", {"util"}, false},  // not at the start of the line
      {"e.js", "require('util')\n", {"util"}, true},
      {"f.py", "imports util\n", {"util"}, false},
      {"g.md", "import util\n", {"util"}, false},  // not a code file
      {"h.rs", "\u3000use util;\n", {"util"}, true},  // any Unicode white space is trimmed
      {"i.py", "import util\u00b2\n", {"util"}, false},  // a superscript two is part of the word
      {"j.py", "import util_x\n", {"util"}, false},
      {"k.py", "import util\n", {}, false},
      {"missing.py", "", {"util"}, false},
  };
  for (const auto& c : cases) {
    if (c.file != "missing.py") dir.write(c.file, c.text);
    RelevanceContext ctx;
    ctx.root = dir.path();
    ctx.names = c.names;
    EXPECT_EQ(file_imports_name(ctx, c.file), c.expected) << c.file;
  }
  RelevanceContext listed;
  listed.root = dir.path();
  listed.paths.insert("g.md");
  EXPECT_TRUE(file_imports_name(listed, "g.md"));
}

// The filter that judges a run's limited files up front answers each of
// them as the plain filter does, a file it cannot read included, and records
// nothing on the run while it judges.
TEST(Assemble, RelevanceJudgedUpFrontAnswersAsWhenAsked) {
  testing::TempDir dir;
  dir.write("a.py", "import util\n");
  dir.write("b.py", "x = util\n");
  dir.write("c.md", "import util\n");
  dir.write("listed.py", "");
  RelevanceContext ctx;
  ctx.root = dir.path();
  ctx.names = {"util"};
  ctx.paths.insert("listed.py");
  GovernorHandle governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  const std::vector<std::string> files = {"a.py", "b.py", "c.md", "listed.py", "gone.py", "a.py"};
  for (const auto& f : files) record_file_degradation(*governor, LimitReason::FileTooLarge, f);
  const PathFilter ahead = relevance_filter(ctx, governor);
  EXPECT_FALSE(governor->has_reason(LimitReason::ReadFailed));
  for (const auto& f : files) EXPECT_EQ(ahead(f), file_imports_name(ctx, f)) << f;
  EXPECT_TRUE(ahead("a.py"));
  EXPECT_FALSE(ahead("b.py"));
  EXPECT_TRUE(ahead("listed.py"));
  EXPECT_FALSE(ahead("never-limited.py"));
}

TEST(Assemble, ModuleStemKeys) {
  EXPECT_EQ(module_stem_keys({"/r/src/util.py", "/r/lib.rs", "/r/a.b.c", "/r/.bashrc", "/r/ab.py", "/r/__init__.py",
                              "/r/index.ts", "/r/main.go", "/r/mod.rs", "/r/Makefile"}),
            (std::vector<std::string>{"util", "a.b", ".bashrc", "Makefile"}));
}

}  // namespace
}  // namespace vornask

namespace vornask {
namespace {

TEST(Prepare, StrictCheckRunsFirstAndNamesOnlyUndeclaredNames) {
  testing::TempDir plain;
  testing::ScopedEnv env;
  env.clear_prefix("VORNASK_");
  env.set("VORNASK_EVAL_STRICT", "1");
  env.set("VORNASK_OP_PPR_ALPHA", "0.5");
  env.set("VORNASK_DIR_IGNORE", "x");
  // Declared names pass; the root error is what the run reports then.
  auto declared = prepare_run(plain.path(), PrepareTarget{}, {}, 0.6, scoring_mode_named("ego"), 60, false);
  ASSERT_FALSE(declared);
  EXPECT_NE(declared.error().git(), nullptr) << declared.error().display();
  env.set("VORNASK_ZZ_EXTRA", "1");
  env.set("VORNASK_AA_EXTRA", "secret-value");
  auto strict = prepare_run(plain.path(), PrepareTarget{}, {}, 7.0, scoring_mode_named("ego"), 60, false);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().display(),
            "VORNASK_EVAL_STRICT=1: undeclared VORNASK_* overrides in the environment: VORNASK_AA_EXTRA, "
            "VORNASK_ZZ_EXTRA. A strict run records every parameter it consumes; unset these or declare them in "
            "effective_config");
  env.set("VORNASK_EVAL_STRICT", "true");
  // No check now; and a bad root is reported before a bad alpha.
  auto lax = prepare_run(plain.path(), PrepareTarget{}, {}, 7.0, scoring_mode_named("ego"), 60, false);
  ASSERT_FALSE(lax);
  EXPECT_NE(lax.error().git(), nullptr);
}

TEST(Prepare, ExpiredDeadlineStillParsesTheChangedFiles) {
  TempRepo repo;
  repo.write("a.py", "def f():\n    return 1\n");
  repo.write("b.py", "from a import f\n\ndef g():\n    return f()\n");
  repo.commit("one");
  repo.write("a.py", "def f():\n    return 2\n");
  testing::ScopedEnv env{{"VORNASK_TEST_DEADLINE_EXPIRED", "1"}};
  auto run = prepare_range(repo, "HEAD");
  ASSERT_TRUE(run) << run.error().display();
  ASSERT_FALSE(run->fragments.empty());
  for (const auto& f : run->fragments) EXPECT_TRUE(f.id.path().ends_with("/a.py")) << f.id.path();
  EXPECT_TRUE(run->discovered_by.empty());
  EXPECT_TRUE(run->governor->has_reason(LimitReason::Deadline));
  EXPECT_TRUE(run->governor->has_reason(LimitReason::DiscoveryTruncated));
  RunResult doc = assemble_context(*run, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(doc.coverage);
  EXPECT_EQ(doc.coverage->status, "partial");
  EXPECT_FALSE(doc.document.fragments.empty());
}


// Discovery reads a snapshot run's neighbours as the snapshot has them, not as
// the working tree has them.
TEST(Prepare, DiscoveryReadsTheNeighboursAsTheSnapshotHasThem) {
  TempRepo repo;
  repo.write("conf/app.yaml", "payment_gateway: stripe\n");
  repo.write("app/user.py", "x = PAYMENT_GATEWAY\n");
  repo.write("tools/other.py", "x = 2\n");
  repo.commit("one");
  repo.write("conf/app.yaml", "payment_gateway: adyen\n");
  repo.commit("two");
  // The working tree swaps which neighbour names the changed key.
  repo.write("app/user.py", "x = 1\n");
  repo.write("tools/other.py", "x = PAYMENT_GATEWAY\n");
  auto run = prepare_range(repo, "HEAD~1..HEAD");
  ASSERT_TRUE(run) << run.error().display();
  auto strategy = [&](const std::string& path) {
    auto it = run->discovered_by.find(path);
    return it == run->discovered_by.end() ? std::string("none") : it->second;
  };
  EXPECT_EQ(strategy("app/user.py"), "structural");
  EXPECT_EQ(strategy("tools/other.py"), "none");
}

TEST(Prepare, BaseLabelOfTheRangeIsOnTheGovernor) {
  TempRepo repo;
  repo.write("a.py", "def f():\n    return 1\n");
  std::string first = repo.commit("one");
  repo.write("a.py", "def f():\n    return 2\n");
  repo.commit("two");
  repo.write("a.py", "def f():\n    return 3\n");
  struct Case {
    std::string range, label;
  };
  for (const Case& c : std::vector<Case>{{first + "..HEAD", first}, {"HEAD~1..HEAD", first}, {"HEAD", "HEAD"}}) {
    auto run = prepare_range(repo, c.range);
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(run->governor->base_label(), std::optional<std::string>(c.label)) << c.range;
  }
}

TEST(ResolveDiffRange, LeavesTheThreadsGitTimeoutAsItFoundIt) {
  TempRepo repo;
  repo.write("a.py", "x = 1\n");
  repo.commit("one");
  const std::uint64_t saved = run_timeout_secs();
  set_run_timeout_secs(5);
  for (std::string range : {"HEAD", "2w", "HEAD~1..HEAD", "no-such-revision"}) {
    (void)resolve_diff_range_text(repo.root(), range);
    EXPECT_EQ(run_timeout_secs(), 5u) << range;
  }
  set_run_timeout_secs(saved);
}

// Every text of a document, keys included, is valid UTF-8.
void expect_valid_utf8(const Json& j, const std::string& where) {
  if (j.is_string()) {
    EXPECT_TRUE(is_valid_utf8(j.get_ref<const std::string&>())) << where;
  } else if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      EXPECT_TRUE(is_valid_utf8(k)) << where;
      expect_valid_utf8(v, where + "/" + k);
    }
  } else if (j.is_array()) {
    for (std::size_t i = 0; i < j.size(); ++i) expect_valid_utf8(j[i], where + "/" + std::to_string(i));
  }
}

TEST(Prepare, LatinOneNeighbourOfASnapshotRunGivesUtf8Documents) {
  TempRepo repo;
  repo.write("util.py", "def helper(args):\n    return args\n");
  // Latin-1 bytes (0xE9, 0xE8) in a neighbour that every discovery strategy finds.
  const std::string latin = "# r\xe9sum\xe9 helper p\xe8re\nfrom util import helper\n\n"
                            "def test_helper():\n    assert helper('caf\xe9') == 'caf\xe9'\n";
  repo.write("test_util.py", latin);
  repo.commit("one");
  repo.write("util.py", "def helper(args):\n    return [args]\n");
  repo.commit("two");
  auto run = prepare_range(repo, "HEAD~1..HEAD");
  ASSERT_TRUE(run) << run.error().display();
  ASSERT_TRUE(run->discovered_by.contains("test_util.py"));
  bool neighbour_shown = false;
  for (const auto& f : run->fragments) {
    EXPECT_TRUE(is_valid_utf8(*f.content)) << f.id.path();
    neighbour_shown |= f.id.path().ends_with("test_util.py");
  }
  EXPECT_TRUE(neighbour_shown);
  RunResult doc = assemble_context(*run, 20000, std::nullopt, false);
  expect_valid_utf8(context_document_json(doc, std::nullopt), "context");
  LocateRequest request;
  request.root_dir = repo.root();
  request.diff_range = "HEAD~1..HEAD";
  request.budget_tokens = 20000;
  auto located = run_locate(request);
  ASSERT_TRUE(located) << located.error().display();
  expect_valid_utf8(Json::parse(*located), "locate");
}

}  // namespace
}  // namespace vornask
