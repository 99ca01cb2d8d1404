/*
 * Checks how a record of repository state taken before a command is compared with the state after
 * it, to decide what the command landed. The fixture plays both halves of the hook: record() takes
 * the snapshots and stores them under a name made from command and session, the test then runs
 * real git, and landed() reads the record back. The answer is either a list of triggers with
 * commit ranges or a single skip label. A test must therefore call record() before the git step
 * and landed() after it, with the same command text and session. The derived fixture adds a local
 * bare remote for pushes, fetches and pulls.
 */
#include "hook/landing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git/git.hpp"
#include "hook/state_files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

namespace fs = std::filesystem;

class Landing : public ::testing::Test {
 protected:
  // Points the state files at this test's own directory, so records of other tests or of a real
  // cache are not found.
  void SetUp() override { env_.set("VORNASK_CACHE_DIR", state_.path().c_str()); }

  // What the hook does at PreToolUse for a landing command.
  void record(const std::string& command, const std::vector<const testing::TempRepo*>& repos) {
    // The ASSERT in the loop leaves only record(), not the calling test; no state file is then
    // written.
    std::vector<Before> snaps;
    for (const auto* r : repos) {
      auto s = take_before_snapshot(r->root());
      ASSERT_TRUE(s);
      snaps.push_back(*s);
      // Roots pile up over several calls in one test, so a later landed() may also reach
      // repositories recorded earlier.
      reachable_.push_back(r->root());
    }
    // The file name depends on both the command and session_, so changing either before landed()
    // makes the record unfindable.
    write_state_file(before_marker_name(command, session_), *before_records_json(snaps));
  }
  // After the command, in the repositories it reaches: the first trigger.
  TriggerAnalysis landed(const std::string& command) {
    // Reduces the answer to one result for tests that touch a single landing. front() relies on
    // the trigger list holding at least one entry, since a run without landings is expected to
    // come back as a label.
    LandedAnalysis all = landed_everywhere(command);
    if (auto* label = std::get_if<SkipLabel>(&all)) return *label;
    return std::move(std::get<std::vector<HookTrigger>>(all).front());
  }
  LandedAnalysis landed_everywhere(const std::string& command) {
    // A fresh record for each call keeps assertions on log_ from seeing fields left by an earlier
    // command.
    log_ = HookLogRecord{};
    log_.session_id = session_;
    return read_before_snapshot(command, reachable_, log_);
  }
  // Resolves a name other than the checked-out head; git ends its output with a newline, which
  // would spoil a comparison of ranges.
  static std::string rev(const testing::TempRepo& r, const std::string& what) {
    std::string out = r.git({"rev-parse", what});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // other is the number of further refs that landed beside the reported one, so it stays 0 outside
  // the push of several branches.
  static void expect_trigger(const TriggerAnalysis& a, const std::string& range, LandingVerb verb,
                             std::uint32_t other = 0) {
    // The message reads the SkipLabel alternative, which is fine because googletest evaluates it
    // only when the check fails, that is, when a does not hold a trigger.
    ASSERT_TRUE(std::holds_alternative<HookTrigger>(a)) << skip_label_text(std::get<SkipLabel>(a));
    const HookTrigger& t = std::get<HookTrigger>(a);
    EXPECT_EQ(t.range, range);
    EXPECT_EQ(t.invocation, (InvocationKind{LandedInvocation{verb, other}}));
  }
  static void expect_label(const TriggerAnalysis& a, SkipLabel label) {
    ASSERT_TRUE(std::holds_alternative<SkipLabel>(a));
    EXPECT_EQ(std::get<SkipLabel>(a), label) << skip_label_text(std::get<SkipLabel>(a));
  }

  testing::ScopedEnv env_;
  testing::TempDir state_;
  std::optional<std::string> session_ = std::string("s1");
  std::vector<fs::path> reachable_;
  HookLogRecord log_;
};

TEST_F(Landing, StoredFormRoundTripsAndRejectsOtherShapes) {
  // The second record has an empty head and no remotes, the form of a repository without commits,
  // and has to survive the round trip too.
  std::vector<Before> records = {{"/r", "abc", {{"refs/remotes/origin/main", "def"}}}, {"/q", "", {}}};
  std::optional<std::string> text = before_records_json(records);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"([{"root":"/r","head":"abc","remotes":[["refs/remotes/origin/main","def"]]},)"
            R"({"root":"/q","head":"","remotes":[]}])");
  EXPECT_EQ(parse_before_records(*text), records);
  // The byte 0xff is not valid UTF-8 and cannot be put in JSON text, so no record is produced
  // instead of an altered path.
  EXPECT_EQ(before_records_json({{fs::path("/r/\xff"), "", {}}}), std::nullopt);
  // Keys in another order are the same record.
  EXPECT_EQ(parse_before_records(R"([{"remotes":[],"head":"","root":"/q"}])"),
            (std::vector<Before>{{"/q", "", {}}}));
  // The brackets balance, so this is well-formed JSON of the wrong shape; 200000 levels would
  // exhaust the stack of a parser that recurses without a limit.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The form is strict: missing, extra or repeated keys, a null head, a remote entry that is not a
  // pair, and text after the array each reject the whole record, not just the bad entry.
  const std::vector<std::string> bad_texts = {
      "", "{}", "[1]", R"([{"root":"/r","head":"x"}])", R"([{"root":"/r","head":"x","remotes":[["a"]]}])",
      R"([{"root":"/r","head":"x","remotes":[["a","b","c"]]}])", R"([{"root":"/r","head":"x","remotes":[],"more":1}])",
      R"([{"root":"/r","root":"/s","head":"x","remotes":[]}])", R"([{"root":"/r","head":null,"remotes":[]}])",
      R"([[]])", R"([] x)", deep};
  // Only the first 80 characters are printed, or a failure on the deep text would fill the log.
  for (const std::string& bad : bad_texts)
    EXPECT_EQ(parse_before_records(bad), std::nullopt) << bad.substr(0, 80);
}

// git runs only in the repositories the command reaches from the event's
// directory, and only from a head that is a commit there: anything else in
// the record was not written for this command and is ignored.
TEST_F(Landing, RecordsOfOtherRootsOrUnknownHeadsAreIgnored) {
  testing::TempRepo repo, other;
  repo.write("a.txt", "a\n");
  repo.commit("one");
  other.write("o.txt", "o\n");
  other.commit("one");
  // A real commit that other has since moved past. Its record would look like a landing, so only
  // the check against the reachable roots can keep it out.
  std::string other_old = other.head();
  other.write("o.txt", "o2\n");
  other.commit("two");

  // The first entry fails on its root, the second on its head: forty 1s have the length of a
  // commit id but name no commit in repo.
  std::vector<Before> forged = {{other.root(), other_old, {}}, {repo.root(), std::string(40, '1'), {}}};
  write_state_file(before_marker_name("git commit -m x", session_), *before_records_json(forged));
  // Set by hand because record() is not used here; other is left out on purpose.
  reachable_ = {repo.root()};
  expect_label(landed("git commit -m x"), SkipLabel::IgnoredRecord);

  // A real record beside a forged one lands, each root taken once.
  std::string old = repo.head();
  // The same root appears twice, first with its real head and then with the made-up one, and the
  // real one must decide the range.
  forged = {{other.root(), other_old, {}}, {repo.root(), old, {}}, {repo.root(), std::string(40, '1'), {}}};
  write_state_file(before_marker_name("git commit -m x", session_), *before_records_json(forged));
  repo.write("a.txt", "a2\n");
  repo.commit("two");
  expect_trigger(landed("git commit -m x"), old + ".." + repo.head(), LandingVerb::Commit);
}

// A record that cannot be parsed gives the same label as a missing one but stays on disk. An empty
// list is a valid record: it is used up, and since it names no repository the answer is
// NothingLanded.
TEST_F(Landing, UnreadableOrMissingRecord) {
  testing::TempRepo repo;
  repo.commit("one");
  expect_label(landed("git commit -m x"), SkipLabel::NoRecord);
  std::string name = before_marker_name("git commit -m x", session_);
  write_state_file(name, "[{\"root\":");
  expect_label(landed("git commit -m x"), SkipLabel::NoRecord);
  EXPECT_TRUE(read_state_file(name, 60, STATE_BEFORE_MAX_BYTES));  // left in place
  write_state_file(name, "[]");
  expect_label(landed("git commit -m x"), SkipLabel::NothingLanded);
  EXPECT_FALSE(read_state_file(name, 60, STATE_BEFORE_MAX_BYTES));  // consumed
}

TEST_F(Landing, InitialCommitAndPlainCommit) {
  testing::TempRepo repo;
  repo.write("a.txt", "a\n");
  // Taken before the first commit exists, so there is no old head to start from and the range
  // below begins at git's empty tree.
  record("git commit -m first", {&repo});
  repo.commit("first");
  auto a = landed("git commit -m first");
  expect_trigger(a, std::string(EMPTY_TREE_SHA1) + ".." + repo.head(), LandingVerb::Commit);
  EXPECT_EQ(log_.trigger, "commit");
  EXPECT_EQ(log_.detail, repo.root());
  // The logged subject is the range itself, and the detail is the root of the repository.
  EXPECT_EQ(log_.subject, std::get<HookTrigger>(a).range);
  // The record is consumed: the same command again finds nothing.
  expect_label(landed("git commit -m first"), SkipLabel::NoRecord);

  std::string old = repo.head();
  repo.write("a.txt", "a2\n");
  record("git commit -m second", {&repo});
  repo.commit("second");
  expect_trigger(landed("git commit -m second"), old + ".." + repo.head(), LandingVerb::Commit);

  // Another session does not see this session's record.
  record("git commit -m third", {&repo});
  session_ = "other";
  expect_label(landed("git commit -m third"), SkipLabel::NoRecord);
}

// The range of an amended commit starts at its parent, not at the commit it replaced, so it covers
// the whole new commit. From the replaced one, the second case would show only the change from "b"
// to "b amended".
TEST_F(Landing, Amend) {
  testing::TempRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit("only");
  repo.write("a.txt", "a amended\n");
  record("git commit --amend", {&repo});
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "--amend", "-m", "only, amended"});
  expect_trigger(landed("git commit --amend"), std::string(EMPTY_TREE_SHA1) + ".." + repo.head(), LandingVerb::Commit);

  // Read after the first amend, so this is the commit that both "two" and its amended form sit on.
  std::string parent = repo.head();
  repo.write("b.txt", "b\n");
  repo.commit("two");
  repo.write("b.txt", "b amended\n");
  record("git commit --amend", {&repo});
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "--amend", "-m", "two, amended"});
  expect_trigger(landed("git commit --amend"), parent + ".." + repo.head(), LandingVerb::Commit);
}

// The head moves but the tree stays the same, so the answer is Clean and not NothingLanded.
TEST_F(Landing, EmptyCommitIsClean) {
  testing::TempRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit("one");
  record("git commit --allow-empty -m e", {&repo});
  repo.commit("empty");
  expect_label(landed("git commit --allow-empty -m e"), SkipLabel::Clean);
}

// main has not moved since the branch point, so git by default fast-forwards and makes no merge
// commit; the head still moves from base to the tip of feature, and the verb must be Merge.
TEST_F(Landing, MergeOfAnotherBranch) {
  testing::TempRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit("one");
  std::string base = repo.head();
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.write("f.txt", "f\n");
  repo.commit("feature");
  repo.git({"checkout", "-q", "main"});
  record("git merge feature", {&repo});
  repo.git({"merge", "-q", "feature"});
  expect_trigger(landed("git merge feature"), base + ".." + repo.head(), LandingVerb::Merge);
}

// The rebase gives feature a new head, yet it only replays existing work. The command also names a
// push that this test does not run, so the words of the command alone must not produce a trigger.
TEST_F(Landing, RebaseLandsNothing) {
  testing::TempRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit("one");
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.write("f.txt", "f\n");
  repo.commit("feature");
  repo.git({"checkout", "-q", "main"});
  repo.write("m.txt", "m\n");
  repo.commit("main moves");
  repo.git({"checkout", "-q", "feature"});
  record("git rebase main && git push", {&repo});
  repo.git({"rebase", "-q", "main"});
  expect_label(landed("git rebase main && git push"), SkipLabel::NothingLanded);
}

// A bare local remote: pushes, fetches and pulls move remote-tracking refs.
class LandingRemote : public Landing {
 protected:
  void SetUp() override {
    // The base call is needed for the private state directory; overriding SetUp would otherwise
    // drop it.
    Landing::SetUp();
    int st = 0;
    testing::run_command({"git", "init", "-q", "--bare", "-b", "main", remote_.path()}, &st);
    ASSERT_EQ(st, 0);
    repo_.git({"remote", "add", "origin", remote_.path()});
    // Makes "git pull" merge or fast-forward whatever the user's own git configuration says.
    repo_.git({"config", "pull.rebase", "false"});
    repo_.write("a.txt", "a\n");
    repo_.commit("one");
    // Creates origin/main before the tests take snapshots and sets it as upstream, which the bare
    // "git pull" below depends on.
    repo_.git({"push", "-q", "-u", "origin", "main"});
  }
  testing::TempDir remote_;
  testing::TempRepo repo_;
};

TEST_F(LandingRemote, PushOfThreeRefsReportsTheFirstInRefNameOrder) {
  std::string main_id = repo_.head();
  // The branches are created in one order and pushed in another, and neither is sorted, so
  // reporting b1 shows that the ref name decides.
  for (std::string b : {"b2", "b1", "b3"}) {
    repo_.git({"checkout", "-q", "-b", b, "main"});
    repo_.write(b + ".txt", b + "\n");
    repo_.commit(b);
  }
  // b3 is checked out at this point, so head() would give the wrong commit.
  std::string b1 = rev(repo_, "b1");
  record("git push origin b3 b1 b2", {&repo_});
  repo_.git({"push", "-q", "origin", "b3", "b1", "b2"});
  auto a = landed("git push origin b3 b1 b2");
  // b1 had no earlier position on the remote, so its range starts at main_id, the commit it
  // branched from and which origin already has. The 2 counts b2 and b3.
  expect_trigger(a, main_id + ".." + b1, LandingVerb::Push, 2);
  EXPECT_EQ(log_.trigger, "push");

  // A push that moves an existing remote branch starts from its old position.
  repo_.git({"checkout", "-q", "main"});
  repo_.write("m.txt", "m\n");
  repo_.commit("m");
  record("git push", {&repo_});
  repo_.git({"push", "-q", "origin", "main"});
  expect_trigger(landed("git push"), main_id + ".." + repo_.head(), LandingVerb::Push, 0);
}

TEST_F(LandingRemote, FetchPullAndResetLandNothing) {
  // Another clone moves the remote's main.
  testing::TempDir other;
  int st = 0;
  testing::run_command({"git", "clone", "-q", remote_.path(), other.path() + "/c"}, &st);
  ASSERT_EQ(st, 0);
  std::string c = other.path() + "/c";
  auto in_clone = [&](std::vector<std::string> args) {
    // The identity is passed on the command line because git refuses to commit without one and the
    // new clone may have none configured.
    std::vector<std::string> argv{"git", "-C", c, "-c", "user.name=O", "-c", "user.email=o@e"};
    argv.insert(argv.end(), args.begin(), args.end());
    int s = 0;
    testing::run_command(argv, &s);
    ASSERT_EQ(s, 0);
  };
  other.write("c/o.txt", "o\n");
  in_clone({"add", "-A"});
  in_clone({"commit", "-q", "-m", "other"});
  in_clone({"push", "-q", "origin", "main"});

  record("git fetch && git push --dry-run", {&repo_});
  // origin/main moves here as it would after a push, but the commit came from the other clone.
  repo_.git({"fetch", "-q", "origin"});
  expect_label(landed("git fetch && git push --dry-run"), SkipLabel::NothingLanded);

  record("git pull", {&repo_});
  // The fetch has already brought the commit in, so the pull moves only the local head from "one"
  // to "other".
  repo_.git({"pull", "-q"});
  expect_label(landed("git pull"), SkipLabel::NothingLanded);

  // The word "commit" stands only in a shell comment, and the head moves back to an ancestor, so
  // no new work has landed.
  record("git reset --hard HEAD~1 # not a commit", {&repo_});
  repo_.git({"reset", "-q", "--hard", "HEAD~1"});
  expect_label(landed("git reset --hard HEAD~1 # not a commit"), SkipLabel::NothingLanded);
}

TEST_F(Landing, OnlyTheSecondRepositoryLanded) {
  testing::TempRepo quiet, busy;
  quiet.write("q.txt", "q\n");
  quiet.commit("q");
  busy.write("b.txt", "b\n");
  busy.commit("b");
  std::string old = busy.head();
  // The unchanged repository comes first, so the reader must go on past it to find the landing in
  // busy.
  record("git commit -m x", {&quiet, &busy});
  busy.write("b.txt", "b2\n");
  busy.commit("b2");
  auto a = landed("git commit -m x");
  expect_trigger(a, old + ".." + busy.head(), LandingVerb::Commit);
  EXPECT_EQ(std::get<HookTrigger>(a).root, fs::path(busy.root()));
}

// A line that commits in two repositories landed in both: each is a trigger
// of its own, in the snapshot's order, and the log names the first.
TEST_F(Landing, EveryRepositoryThatLandedIsATrigger) {
  testing::TempRepo ra, rb;
  for (auto* r : {&ra, &rb}) {
    r->write("f.txt", "1\n");
    r->commit("one");
  }
  const std::string a_old = ra.head(), b_old = rb.head();
  // The names ra and rb in this text are not real paths; the roots come from record(), and the
  // text serves to name the record.
  const std::string command = "git -C ra commit -m a && git -C rb commit -m b";
  record(command, {&ra, &rb});
  for (auto* r : {&ra, &rb}) {
    r->write("f.txt", "2\n");
    r->commit("two");
  }
  LandedAnalysis all = landed_everywhere(command);
  ASSERT_TRUE(std::holds_alternative<std::vector<HookTrigger>>(all));
  const auto& triggers = std::get<std::vector<HookTrigger>>(all);
  ASSERT_EQ(triggers.size(), 2u);
  EXPECT_EQ(triggers[0].root, fs::path(ra.root()));
  EXPECT_EQ(triggers[0].range, a_old + ".." + ra.head());
  EXPECT_EQ(triggers[1].root, fs::path(rb.root()));
  EXPECT_EQ(triggers[1].range, b_old + ".." + rb.head());
  // Two landings of one command need markers of their own, or they could not be told apart.
  EXPECT_NE(triggers[0].id_marker, triggers[1].id_marker);
  EXPECT_EQ(log_.detail, ra.root());
}

}  // namespace
}  // namespace vornask
