/*
 * Runs the governed parse over small temporary trees and checks two results together: the
 * fragments that come back, and what the governor recorded on the way. Most tests write files
 * through the fixture, call parse_files_governed by way of a short wrapper, then read the
 * counters, the run-wide reasons and the per-file limits from that same governor. The later tests
 * hand one text straight to parse_files_governed_par to watch a single parse or cut run out of
 * time. Changed files and discovered files take different paths under the same limits, so several
 * tests parse one file both ways.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "git/git.hpp"
#include "intake/governed_parse.hpp"
#include "run/resource.hpp"
#include "support/governor_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::TempDir;

GovernorHandle governor_with(ResourceLimits limits = ResourceLimits::unlimited()) {
  return new_resource_governor(limits, 60);
}

// Looks for a file named together with a reason, which is a separate record from the run's own
// reasons(). Paths in the snapshot are relative to the parse root, so callers pass "doc.md" and
// not the absolute path.
bool parse_limited(const ResourceGovernor& g, const std::string& path, LimitReason reason) {
  for (const auto& f : limit_snapshot(g))
    if (f.path == path && f.reason == reason) return true;
  return false;
}

// A markdown file of `short_sections` one-line sections followed by
// `long_sections` two-line sections.
std::string sections(int short_sections, int long_sections) {
  std::string s;
  for (int i = 0; i < short_sections; ++i) s += "# s" + std::to_string(i) + "\n";
  for (int i = 0; i < long_sections; ++i) s += "# l" + std::to_string(i) + "\ntext\n";
  return s;
}

// The member order matters: root is initialised from dir.path(), so dir must be declared first.
struct Fixture {
  TempDir dir;
  std::filesystem::path root{dir.path()};
  // Returns the absolute path, which is the form that fragment ids and hunks carry. The text is
  // written as given, so byte counts and line numbers in the tests follow from the literal.
  std::filesystem::path file(const std::string& rel, const std::string& text) const {
    dir.write(rel, text);
    return root / rel;
  }
};

// The empty revision list and null repository handle make the parse read the files on disk.
// Without seen_in each call starts with an empty set; a caller that passes its own set carries the
// ids already produced into the next call.
std::vector<Fragment> parse(const Fixture& fx, const std::vector<std::filesystem::path>& paths, bool changed,
                            ResourceGovernor& g, const std::vector<ChangedHunk>& hunks = {},
                            FragmentIdSet* seen_in = nullptr) {
  FragmentIdSet local;
  FragmentIdSet& seen = seen_in ? *seen_in : local;
  return parse_files_governed(paths, fx.root, {}, seen, nullptr, changed, g, hunks);
}

// The path must be the same absolute path that is given to the parse, because hunks are matched to
// files by it. A new_count of 0 with a positive old_count describes a pure deletion.
ChangedHunk parse_hunk(const std::filesystem::path& path, std::uint32_t new_start, std::uint32_t new_count,
                       std::uint32_t old_count = 1) {
  ChangedHunk h;
  h.path = std::make_shared<const std::string>(path.native());
  h.new_start = new_start;
  h.new_count = new_count;
  h.old_start = new_start;
  h.old_count = old_count;
  return h;
}

TEST(GovernedParse, EmptyListRecordsNothing) {
  Fixture fx;
  auto g = governor_with();
  EXPECT_TRUE(parse(fx, {}, false, *g).empty());
  EXPECT_TRUE(g->reasons().empty());
  EXPECT_EQ(governor_counters(*g).parsed_files, 0u);
}

// Each Python file holds 9 + 9 = 18 bytes and gives one fragment, and notes.md holds 12 + 10 = 22
// bytes, so the total is 360 + 22 = 382 bytes over 21 files.
TEST(GovernedParse, CountsBytesAndFilesAndKeepsOrder) {
  Fixture fx;
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < 20; ++i) paths.push_back(fx.file("f" + std::to_string(i) + ".py", "def f():\n    pass\n"));
  paths.push_back(fx.file("notes.md", "no headings\njust text\n"));
  auto g = governor_with();
  auto fs = parse(fx, paths, false, *g);
  ASSERT_EQ(fs.size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(fs[i].id.path(), paths[i].native());
  EXPECT_EQ(fs[20].kind, FragmentKind::Chunk);
  // The text has two lines, but the empty piece after its final newline counts as a line, so the
  // chunk ends at 3. The last section of a markdown file is one line longer for the same reason.
  EXPECT_EQ(fs[20].id.end_line(), 3u);
  auto counters = governor_counters(*g);
  EXPECT_EQ(counters.parsed_files, 21u);
  EXPECT_EQ(counters.source_bytes, 20u * 18u + 22u);
}

// Files finish in any order on the pool; a large first file parsed while
// the small ones behind it finish, and unreadable files between them, still
// leave every fragment in path order.
TEST(GovernedParse, FilesThatFinishEarlyKeepTheirPlace) {
  Fixture fx;
  std::string big;
  for (int i = 0; i < 1500; ++i) big += "def g" + std::to_string(i) + "(a):\n    return [a, {'k': (a, a)}]\n\n";
  std::vector<std::filesystem::path> paths{fx.file("big.py", big)};
  for (int i = 0; i < 60; ++i) {
    paths.push_back(fx.file("s" + std::to_string(i) + ".py", "def f" + std::to_string(i) + "():\n    pass\n"));
    // Nine paths, for i = 0, 7, ... 56, name files that were never written. They take up places in
    // the list but must give no fragment and must not shift their neighbours.
    if (i % 7 == 0) paths.push_back(fx.root / ("missing" + std::to_string(i) + ".py"));
  }
  std::vector<Fragment> fs;
  tbb::task_arena arena(4);
  arena.execute([&] {
    auto g = governor_with();
    fs = parse(fx, paths, true, *g);
  });
  // One fragment for each of the 1500 functions in big.py and one for each of the 60 small files;
  // the missing paths add nothing.
  ASSERT_EQ(fs.size(), 1500u + 60u);
  for (std::size_t i = 0; i < 1500; ++i) EXPECT_EQ(fs[i].id.path(), paths[0].native());
  std::vector<std::string> small;
  for (std::size_t i = 1500; i < fs.size(); ++i) small.emplace_back(fs[i].id.path());
  std::vector<std::string> expected;
  // Starts at 1 to skip big.py, and keeps names that begin with "s", which drops the missing
  // files. The expected order is therefore the order of the input list.
  for (std::size_t i = 1; i < paths.size(); ++i)
    if (std::filesystem::path(paths[i]).filename().native().starts_with("s")) expected.push_back(paths[i].native());
  EXPECT_EQ(small, expected);
}

// Work handed in beside the parse runs once, after every file is loaded and
// charged, while the pool still parses; the fragments are those of a parse
// without it. Work that throws leaves only after the parse tasks ended.
TEST(GovernedParse, WorkBesideTheParseSeesEveryChargeAndChangesNoFragment) {
  Fixture fx;
  std::string big;
  for (int i = 0; i < 1500; ++i) big += "def g" + std::to_string(i) + "(a):\n    return [a, {'k': (a, a)}]\n\n";
  std::vector<std::filesystem::path> paths{fx.file("big.py", big)};
  for (int i = 0; i < 30; ++i)
    paths.push_back(fx.file("s" + std::to_string(i) + ".py", "def f" + std::to_string(i) + "():\n    pass\n"));
  // Compares content as well as id, so a fragment with the right range but the wrong text would
  // also be noticed.
  auto ids = [](const std::vector<Fragment>& fs) {
    std::vector<std::string> out;
    for (const auto& f : fs) out.push_back(f.id.display() + "|" + *f.content);
    return out;
  };
  tbb::task_arena arena(4);
  arena.execute([&] {
    for (bool changed : {true, false}) {
      auto plain_governor = governor_with();
      const auto plain = parse(fx, paths, changed, *plain_governor);
      auto g = governor_with();
      FragmentIdSet seen;
      int calls = 0;
      GovernorCounters seen_beside;
      // Uses a governor and a seen set of its own; sharing the set with the plain parse would
      // leave every fragment already seen and the result empty.
      const auto beside = parse_files_governed(paths, fx.root, {}, seen, nullptr, changed, *g, {}, [&] {
        ++calls;
        seen_beside = governor_counters(*g);
      });
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(ids(beside), ids(plain));
      // The count taken inside the callback already equals the final one, so no file is charged
      // after the callback has started. The bytes are compared with the plain run, which shows
      // that the extra work does not alter the charge either.
      EXPECT_EQ(seen_beside.parsed_files, governor_counters(*g).parsed_files);
      EXPECT_EQ(seen_beside.source_bytes, governor_counters(*plain_governor).source_bytes);
    }
    auto g = governor_with();
    FragmentIdSet seen;
    int empty_calls = 0;
    EXPECT_TRUE(parse_files_governed({}, fx.root, {}, seen, nullptr, true, *g, {}, [&] { ++empty_calls; }).empty());
    // The callback is owed even when there is nothing to parse, so a caller may rely on its work
    // having been done.
    EXPECT_EQ(empty_calls, 1);
    EXPECT_THROW(parse_files_governed(paths, fx.root, {}, seen, nullptr, true, *g, {},
                                      [] { throw std::runtime_error("beside"); }),
                 std::runtime_error);
  });
}

TEST(GovernedParse, DiscoveredFileIsCutToTheLargestFragments) {
  Fixture fx;
  // The final section includes the line after the last newline and so spans three lines. It is the
  // largest of the 251 and takes one of the 200 places, leaving 199 for the two-line sections.
  auto path = fx.file("doc.md", sections(50, 200) + "# last\ntext\n");  // 251 sections
  auto g = governor_with();
  auto fs = parse(fx, {path}, false, *g);
  ASSERT_EQ(fs.size(), 200u);
  for (const auto& f : fs) EXPECT_GE(f.id.end_line() - f.id.start_line(), 1u) << f.id.display();
  // Size decides which fragments stay, but they come back in file order, not in order of size.
  EXPECT_TRUE(std::is_sorted(fs.begin(), fs.end(), [](const Fragment& a, const Fragment& b) { return a.id < b.id; }));
  EXPECT_TRUE(parse_limited(*g, "doc.md", LimitReason::FragmentLimit));
  // The same file as a changed file keeps everything.
  auto g2 = governor_with();
  EXPECT_EQ(parse(fx, {path}, true, *g2).size(), 251u);
  EXPECT_TRUE(limit_snapshot(*g2).empty());
}

TEST(GovernedParse, ChangedFileKeepsFragmentsThatTouchAHunk) {
  Fixture fx;
  auto path = fx.file("big.md", sections(500, 2000) + "# tail\nx\n");  // 2501 sections
  auto g = governor_with();
  // Ten one-line sections touched by hunks: lines 1..10.
  std::vector<ChangedHunk> hunks;
  for (std::uint32_t l = 1; l <= 10; ++l) hunks.push_back(parse_hunk(path, l, 1));
  auto fs = parse(fx, {path}, true, *g, hunks);
  // The ten touched sections come on top of the 2000 largest others, so 10 + 2000 = 2010. If they
  // had to compete by size, these one-line sections would be the first to go.
  EXPECT_EQ(fs.size(), 2010u);
  EXPECT_EQ(fs[0].id.start_line(), 1u);
  EXPECT_EQ(fs[9].id.start_line(), 10u);
  EXPECT_EQ(fs[10].id.end_line() - fs[10].id.start_line(), 1u);
  EXPECT_TRUE(parse_limited(*g, "big.md", LimitReason::FragmentLimit));
  // A pure deletion at new start 0 marks line 1.
  auto g2 = governor_with();
  auto del = parse(fx, {path}, true, *g2, {parse_hunk(path, 0, 0, 3)});
  ASSERT_EQ(del.size(), 2001u);
  EXPECT_EQ(del[0].id.start_line(), 1u);
  // Another file's hunks keep nothing; one hunk over lines 3..7, given after
  // a later one, keeps the five sections it meets.
  auto g3 = governor_with();
  auto other = fx.root / "other.md";
  auto spread = parse(fx, {path}, true, *g3, {parse_hunk(other, 1, 40), parse_hunk(path, 900, 1), parse_hunk(path, 3, 5)});
  ASSERT_EQ(spread.size(), 2006u);
  EXPECT_EQ(spread[0].id.start_line(), 3u);
  EXPECT_EQ(spread[4].id.start_line(), 7u);
  EXPECT_EQ(spread[5].id.end_line() - spread[5].id.start_line(), 1u);
}

TEST(GovernedParse, GeneratedFileKeepsManifestHeadsAndBecomesExcerpts) {
  Fixture fx;
  // Gap chunks of two lines that start like manifest keys, between functions
  // whose single-statement bodies are not chunked.
  auto long_fn = [](const std::string& name, int lines) {
    // The def line, the return line and the closing bracket make three lines, so lines - 3 list
    // items bring the function to exactly the requested length.
    std::string s = "def " + name + "():\n    return [\n";
    for (int i = 0; i < lines - 3; ++i) s += "        " + std::to_string(i) + ",\n";
    return s + "    ]\n";
  };
  std::string text = "apiVersion: int\nx1: int\n\n" + long_fn("f1", 40) + "\nkind: int\nx2: int\n\n" +
                     long_fn("f2", 35) + "\nmetadata: int\nx3: int\n\n" + long_fn("f3", 10) + "\n" +
                     long_fn("f4", 9) + "\n" + long_fn("f5", 8) + "\n" + long_fn("f6", 7) + "\n" +
                     long_fn("f7", 6);
  // Nothing in the text marks it as generated; the directory name below the root does.
  auto path = fx.file("gen/generated/manifest.py", text);
  auto g = governor_with();
  auto fs = parse(fx, {path}, false, *g);
  // Three manifest heads plus the five longest functions, f1 to f5, make eight; f6 and f7, with 7
  // and 6 lines, are dropped. The heads do not use up the five places.
  ASSERT_EQ(fs.size(), 8u);
  std::vector<std::string> names;
  // Functions carry a symbol. The gap chunks have none, so they are named by the text before their
  // first colon, for example "apiVersion".
  for (const auto& f : fs) names.push_back(f.symbol.value_or(f.content->substr(0, f.content->find(':'))));
  EXPECT_EQ(names, (std::vector<std::string>{"apiVersion", "f1", "kind", "f2", "metadata", "f3", "f4", "f5"}));
  // Cutting a generated file is ordinary handling and is not recorded as a limit, unlike the cut
  // of doc.md.
  EXPECT_TRUE(limit_snapshot(*g).empty());
  // The two long functions became excerpts of 30 lines.
  EXPECT_EQ(fs[1].id.end_line() - fs[1].id.start_line() + 1, 30u);
  // f1 has 40 lines, of which 30 are kept and 10 are reported as left out; f2 has 35, so 5 are
  // reported. The id's line range shrinks with the excerpt.
  EXPECT_NE(fs[1].content->find("\n# ... [10 more lines]"), std::string::npos);
  EXPECT_GT(fs[1].token_count, 40u);
  EXPECT_EQ(fs[3].id.end_line() - fs[3].id.start_line() + 1, 30u);
  EXPECT_NE(fs[3].content->find("[5 more lines]"), std::string::npos);
  EXPECT_EQ(fs[1].kind, FragmentKind::Function);
}

TEST(GovernedParse, DirectoryAboveTheRootDoesNotMakeFilesGenerated) {
  TempDir outer;
  std::filesystem::path root = std::filesystem::path(outer.path()) / "generated" / "repo";
  outer.write("generated/repo/doc.md", sections(0, 7));
  FragmentIdSet seen;
  auto g = governor_with();
  // The real root is passed, so the path that is judged is just doc.md.
  auto fs = parse_files_governed({root / "doc.md"}, root, {}, seen, nullptr, false, *g, {});
  EXPECT_EQ(fs.size(), 7u);  // not cut to the 5 of a generated file
}

TEST(GovernedParse, ByteLimitStopsAfterTheFirstBatch) {
  Fixture fx;
  // Has to equal the number of files the parse admits at a time, which follows the concurrency of
  // the calling arena. A fixed number would pass or fail depending on the machine.
  const std::size_t batch = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 0; i < 3 * batch; ++i) paths.push_back(fx.file("f" + std::to_string(i) + ".txt", "hello\n"));
  ResourceLimits limits = ResourceLimits::unlimited();
  // The first six-byte file already exceeds this, yet the rest of its batch is still parsed: the
  // limit takes effect between batches, not inside one.
  limits.max_source_bytes = 3;
  auto g = governor_with(limits);
  auto fs = parse(fx, paths, false, *g);
  EXPECT_EQ(fs.size(), batch);
  EXPECT_TRUE(g->has_reason(LimitReason::TotalByteLimit));
  // Reaching the byte limit is recorded as a reason but does not put the run in the stopped state.
  EXPECT_FALSE(g->stopped());
}

// The texts are read ahead of their admission; what a file past the stop
// would have recorded (over the size cap, not UTF-8) must not be.
TEST(GovernedParse, FilesPastTheByteLimitLeaveNoRecord) {
  Fixture fx;
  const std::size_t batch = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 0; i < batch; ++i) paths.push_back(fx.file("f" + std::to_string(i) + ".txt", "hello\n"));
  // The first batch is exactly full, so this file and bad.py fall behind the stop. With no byte
  // limit both would be recorded, as the test of unreadable and oversized files shows.
  paths.push_back(fx.file("huge.py", std::string(200000, '#')));
  paths.push_back(fx.file("bad.py", "x = '\xff'\n"));
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_source_bytes = 3;
  auto g = governor_with(limits);
  EXPECT_EQ(parse(fx, paths, false, *g).size(), batch);
  EXPECT_EQ(g->reasons(), std::vector<LimitReason>{LimitReason::TotalByteLimit});
  EXPECT_TRUE(limit_snapshot(*g).empty());
  EXPECT_EQ(governor_counters(*g).parsed_files, batch);
}

// Many files read from a revision through one batch reader while the
// working tree holds other bytes: each text is the revision's, in path order.
TEST(GovernedParse, RevisionTextsReadTogetherThroughOneHandle) {
  testing::TempRepo repo;
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < 150; ++i) {
    // Starting at 1000 keeps every name the same length, so sorting by name gives the same order
    // as the list.
    const std::string rel = "m" + std::to_string(1000 + i) + ".py";
    repo.write(rel, "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n");
    paths.push_back(std::filesystem::path(repo.root()) / rel);
  }
  const std::string commit = repo.commit();
  // Only the even-numbered files differ on disk, 75 of the 150. A wrong read of the working tree
  // would show in those, and a shifted answer from the batch reader would show in any file, since
  // each returns its own number.
  for (int i = 0; i < 150; i += 2) repo.write("m" + std::to_string(1000 + i) + ".py", "x = 'worktree'\n");
  auto handle = GitRepo::open(repo.root());
  auto g = governor_with();
  FragmentIdSet seen;
  auto fs = parse_files_governed(paths, repo.root(), {commit}, seen, &handle, false, *g, {});
  ASSERT_EQ(fs.size(), paths.size());
  for (int i = 0; i < 150; ++i) {
    EXPECT_EQ(fs[i].id.path(), paths[i].native());
    EXPECT_EQ(*fs[i].content, "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n");
  }
  EXPECT_TRUE(g->reasons().empty());
}

TEST(GovernedParse, CancelledRunLoadsNothingUnlessChanged) {
  Fixture fx;
  auto path = fx.file("a.txt", "x\n");
  auto g = governor_with();
  g->cancel_flag()->store(true);
  // Two paths are refused here, but the reason appears once.
  EXPECT_TRUE(parse(fx, {path, path}, false, *g).empty());
  EXPECT_EQ(g->reasons(), (std::vector<LimitReason>{LimitReason::Cancelled}));
  // The cancel flag is still set on this same governor; a changed file is loaded all the same.
  EXPECT_EQ(parse(fx, {path}, true, *g).size(), 1u);
}

TEST(GovernedParse, ChangedFilesPastTheRunsDeadlineAreCutByLines) {
  Fixture fx;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "def h" + std::to_string(i) + "(a):\n    return [a, {'k': (a, a)}]\n\n";
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < 16; ++i) paths.push_back(fx.file("late" + std::to_string(i) + ".py", text + "# " + std::to_string(i) + "\n"));
  // Counts files that have at least one function fragment, not the fragments, so the result can be
  // compared with the number of paths.
  auto functions = [](const std::vector<Fragment>& fs) {
    std::set<std::string> files;
    for (const auto& f : fs)
      if (f.kind == FragmentKind::Function) files.insert(std::string(f.id.path()));
    return files.size();
  };
  auto in_time = governor_with();
  EXPECT_EQ(functions(parse(fx, paths, true, *in_time)), paths.size());
  // Every parse, on whichever thread it runs, ends at the run's deadline; the
  // files are still cut, by the strategies that need no parse.
  auto late = testing::expired_governor();
  GovernorScope scope(late);
  auto fs = parse(fx, paths, true, *late);
  EXPECT_EQ(functions(fs), 0u);
  std::set<std::string> cut;
  for (const auto& f : fs) cut.insert(std::string(f.id.path()));
  EXPECT_EQ(cut.size(), paths.size());
  EXPECT_EQ(late->reasons(), std::vector<LimitReason>{LimitReason::Deadline});
  // Each is named as a file its parse ran out of the run's time on.
  std::vector<LimitedFile> expected;
  for (int i = 0; i < 16; ++i) expected.push_back({"late" + std::to_string(i) + ".py", LimitReason::Deadline});
  // The names were added in numeric order, while the snapshot is sorted as text, where "late10.py"
  // comes before "late2.py".
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(limit_snapshot(*late), expected);
}

TEST(GovernedParse, SeenSetAndDuplicatePaths) {
  Fixture fx;
  auto path = fx.file("a.py", "def f():\n    pass\n\nx = 1\n");
  auto g = governor_with();
  FragmentIdSet seen;
  // The path is listed twice, but the function and the trailing assignment are each returned once.
  // Both ids then stay in seen, which is why the next call with the same set returns nothing.
  auto first = parse(fx, {path, path}, false, *g, {}, &seen);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_TRUE(parse(fx, {path}, false, *g, {}, &seen).empty());
  EXPECT_EQ(seen.size(), 2u);
}

TEST(GovernedParse, UnreadableAndOversizedFiles) {
  Fixture fx;
  auto missing = fx.root / "missing.py";
  auto lossy = fx.file("bad.py", "x = '\xff'\n");
  auto huge = fx.file("huge.py", std::string(200000, '#'));
  auto g = governor_with();
  auto fs = parse(fx, {missing, lossy, huge}, false, *g);
  // The three paths give one fragment in total. The two files that exist are each named with a
  // reason of their own; no record is checked for the missing one.
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_TRUE(parse_limited(*g, "bad.py", LimitReason::NonUtf8Content));
  EXPECT_TRUE(parse_limited(*g, "huge.py", LimitReason::FileTooLarge));
}

TEST(GovernedParse, TextBeyondItsGrammarIsCutByLinesAndLimited) {
  Fixture fx;
  std::string deep;
  // Line i is indented by 2i spaces, so each key nests inside the one before it, 300 levels deep.
  for (int i = 0; i < 300; ++i) deep += std::string(2 * i, ' ') + "k" + std::to_string(i) + ":\n";
  auto yaml = fx.file("deep.yaml", deep);
  std::string interpolations;
  // Each repetition opens a string and an interpolation inside the previous one and closes
  // neither. The file is only about 3600 bytes, so FileTooLarge is recorded here for its nesting,
  // not for its byte size.
  for (int i = 0; i < 1200; ++i) interpolations += "\"${";
  auto kotlin = fx.file("Deep.kt", "val x = " + interpolations + "\n");
  auto plain = fx.file("plain.yaml", "a:\n  b: 1\n");
  auto g = governor_with();
  auto fs = parse(fx, {yaml, kotlin, plain}, true, *g);
  EXPECT_TRUE(parse_limited(*g, "deep.yaml", LimitReason::FileTooLarge));
  EXPECT_TRUE(parse_limited(*g, "Deep.kt", LimitReason::FileTooLarge));
  EXPECT_FALSE(parse_limited(*g, "plain.yaml", LimitReason::FileTooLarge));
  std::set<std::string> cut;
  for (const auto& f : fs) {
    cut.insert(std::filesystem::path(f.id.path()).filename().string());
    if (f.id.path().ends_with("deep.yaml")) {
      EXPECT_EQ(f.kind, FragmentKind::Chunk);
    }
  }
  // All three files still give fragments: being beyond the grammar changes how a file is cut, not
  // whether it is shown.
  EXPECT_EQ(cut, (std::set<std::string>{"deep.yaml", "Deep.kt", "plain.yaml"}));
}

TEST(GovernedParse, AChangedFileWhoseParseRanOutOfItsOwnTimeIsLimitedNotPastTheDeadline) {
  Fixture fx;
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "def slow" + std::to_string(i) + "(a):\n    return [a, {'k': (a, a)}]\n";
  const auto path = fx.file("slow.py", big);
  // The override applies to the current thread, so the test calls parse_files_governed_par
  // directly instead of going through the pool, where another thread could do the parse with its
  // usual limit.
  ParseTimeLimitOverride tiny(std::chrono::nanoseconds(1));
  auto changed = governor_with();
  // Cut by lines instead: something is shown, but not its definitions. The
  // run's deadline has not passed, so it is no reason of the run.
  EXPECT_FALSE(parse_files_governed_par(path, big, fx.root, true, *changed, {}).empty());
  EXPECT_TRUE(parse_limited(*changed, "slow.py", LimitReason::FileTooLarge));
  EXPECT_FALSE(changed->has_reason(LimitReason::Deadline));
  EXPECT_FALSE(changed->stopped());
  // A related file cut by lines is no part of the change: the cut is not its reason.
  auto related = governor_with();
  (void)parse_files_governed_par(path, big, fx.root, false, *related, {});
  EXPECT_FALSE(related->has_reason(LimitReason::Deadline));
  EXPECT_FALSE(parse_limited(*related, "slow.py", LimitReason::FileTooLarge));
}

TEST(GovernedParse, ASectionCutStopsWithTheRunAndFallsBackToLineWindows) {
  struct Case {
    const char* name;
    const char* heading;
    const char* body;
  };
  // The two formats have different section syntax but the same shape, one heading line and one
  // body line, so the same bounds serve for both. The heading is completed in the loop, as in "##
  // s7" or "[s7]".
  for (const Case& c : {Case{"doc.md", "## s", "text"}, Case{"conf.toml", "[s", "k = 1"}}) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    std::string text;
    const int sections = 10000;
    for (int i = 0; i < sections; ++i)
      text += std::string(c.heading) + std::to_string(i) + (c.heading[0] == '[' ? "]\n" : "\n") + c.body + "\n";
    const auto path = fx.file(c.name, text);
    // In time: cut by sections (of two lines, the last one a line more).
    auto in_time = governor_with();
    {
      // The block ends this scope before the expired governor is made current, so the two runs do
      // not overlap on this thread.
      GovernorScope scope(in_time);
      auto fs = parse_files_governed_par(path, text, fx.root, true, *in_time, {});
      ASSERT_FALSE(fs.empty());
      for (const auto& f : fs) EXPECT_LE(f.id.end_line() - f.id.start_line(), 2u);
    }
    EXPECT_FALSE(parse_limited(*in_time, c.name, LimitReason::Deadline));
    // Past the deadline the cut is given up for windows of lines, and the
    // changed file is named as one its parse ran out of time on.
    auto late = testing::expired_governor();
    GovernorScope scope(late);
    auto fs = parse_files_governed_par(path, text, fx.root, true, *late, {});
    ASSERT_FALSE(fs.empty());
    // The text has 20000 lines, so fewer than 200 fragments means windows of about a hundred lines
    // or more, far from the two-line sections cut in time.
    EXPECT_LT(fs.size(), 200u);
    for (const auto& f : fs) EXPECT_EQ(f.kind, FragmentKind::Chunk);
    EXPECT_EQ(fs.front().id.start_line(), 1u);
    EXPECT_GT(fs.front().id.end_line(), 100u);
    EXPECT_TRUE(parse_limited(*late, c.name, LimitReason::Deadline));
  }
}

TEST(GovernedParse, ADefinitionCutStopsWithTheRunAfterAParseThatFinished) {
  Fixture fx;
  std::string big = "class Big {\n";
  for (int i = 0; i < 5000; ++i) big += "void m" + std::to_string(i) + "() {}\n";
  big += "}\n";
  const auto path = fx.file("Big.java", big);
  // Counts every fragment that is not a plain chunk, so zero means that no definition was cut at
  // all.
  auto methods = [](const std::vector<Fragment>& fs) {
    return std::count_if(fs.begin(), fs.end(), [](const Fragment& f) { return f.kind != FragmentKind::Chunk; });
  };
  {
    auto in_time = governor_with();
    GovernorScope scope(in_time);
    EXPECT_GT(methods(parse_files_governed_par(path, big, fx.root, true, *in_time, {})), 0);
    EXPECT_FALSE(parse_limited(*in_time, "Big.java", LimitReason::Deadline));
  }
  // The parse asks no poll of the run and ends; the run's first poll, in the
  // cut of the definitions, stops it: the file is cut by line windows instead.
  testing::ScopedEnv env{{"VORNASK_TEST_DEADLINE_AFTER_POLLS", "0"}};
  // An already expired governor would not serve here: it ends the parse itself, as the late Python
  // files show, and the cut of definitions would never be reached. The in-time half is finished
  // before the variable is set, so it keeps its normal deadline.
  auto late = governor_with();
  GovernorScope scope(late);
  auto fs = parse_files_governed_par(path, big, fx.root, true, *late, {});
  ASSERT_FALSE(fs.empty());
  EXPECT_EQ(methods(fs), 0);
  EXPECT_TRUE(parse_limited(*late, "Big.java", LimitReason::Deadline));
}

}  // namespace
}  // namespace vornask
