/*
 * Checks text-level helpers without a repository, then the code that reads git state from a
 * throwaway one. The Changes tests commit a baseline, edit the working tree and collect the
 * difference, so in them the order of writes and commits decides what counts as changed. A
 * collected result holds a full change set or, when just lockfiles changed, a record of that. The
 * locate test reads a document's text before and after trimming it.
 */
#include "pipeline.hpp"

#include <gtest/gtest.h>

#include "locate.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::TempRepo;

TEST(SymbolQuery, AcceptedForms) {
  struct Case {
    std::string query;
    std::optional<std::string> path;
    std::string qualified, name;
    std::optional<std::string> owner;
  };
  // A single colon splits off a path, while a double colon is another spelling of the dot: a::b:c
  // has path a::b and name c. The owner is just the segment before the name, so mod::Owner.name
  // answers Owner.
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

// Empty segments, a leading digit, a space and an empty path before the colon are refused, and the
// message repeats the query as typed.
TEST(SymbolQuery, MalformedForms) {
  for (std::string bad : {"", "a..b", "1abc", "a b", "a::", "::a", ":name"}) {
    auto q = parse_symbol_query(bad);
    ASSERT_FALSE(q) << bad;
    ASSERT_NE(q.error().symbol_query(), nullptr);
    EXPECT_TRUE(q.error().symbol_query()->malformed);
    EXPECT_EQ(q.error().display(), "--symbol takes NAME, PATH:NAME or a qualified Owner.NAME, got " + bad);
  }
}

// The last path component is compared whole and with case, so a directory in front does not matter
// but a suffix does.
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

// The fixture shares its name with the result type, which is why collect spells out
// vornask::Changes.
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
  // The length is passed because the string would otherwise end at the NUL byte.
  repo.write("bin.dat", std::string("a\0b", 3));
  repo.write("id_rsa", "secret\n");
  auto c = collect("HEAD");
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_TRUE(c->full);
  const auto& cs = *c->full;
  std::vector<std::string> rel;
  for (const auto& f : cs.changed_files) rel.push_back(relative_path_string(repo.root(), f));
  // The tracked file comes first although empty.txt sorts before it; the untracked ones follow by
  // name. The file with a NUL byte is left out, and id_rsa is counted as excluded by policy.
  EXPECT_EQ(rel, (std::vector<std::string>{"src/a.py", "empty.txt", "new.txt"}));
  EXPECT_EQ(cs.policy_excluded_count, 1u);
  // Without this flag the checks below would pass unnoticed if new.txt had no hunk. Its last line
  // has no newline and still counts, giving 3.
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
  // The range leaves out its left end, so second and third make the 2 commits. The right end is
  // listed first and supplies the single message.
  EXPECT_EQ(c->full->source_revisions, (std::vector<std::string>{b, a}));
  EXPECT_EQ(c->full->commit_count, std::optional<std::uint64_t>(2));
  EXPECT_EQ(c->full->commit_messages.size(), 2u);
  EXPECT_EQ(c->full->commit_message, std::optional<std::string>("third"));
  EXPECT_EQ(c->full->base_label, std::optional<std::string>(a));
}

// The ignore file applies although it is not committed. The staged rename leaves the content
// unchanged, and the old path must not be listed as changed.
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
  // Path A appears twice, so four items make 3 files. The quote and newline in the second path
  // force JSON escaping.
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
  // A confidence alone does not bring coverage into the text; it appears once a limit reason is
  // recorded.
  EXPECT_EQ(text.find("coverage"), std::string::npos);

  // One token is less than the 10 of a single item, yet the first item stays. The other 3 are
  // counted as overflow, and the budget becomes a limit reason.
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

// A changed line is credited to the innermost definition, so Box is not named for edits in its
// methods. Names come back sorted: file order would put shrink before the helper changed in b.py.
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
  // A directory without a repository gives an empty list, not an error.
  testing::TempDir plain;
  EXPECT_TRUE(changed_symbols_since_head(plain.path()).empty());
}

}  // namespace
}  // namespace vornask
