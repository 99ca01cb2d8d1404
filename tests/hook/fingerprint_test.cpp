#include "hook/fingerprint.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "git/git.hpp"
#include "impact/markdown.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

namespace fs = std::filesystem;

// A repository with one commit and the hook's state in a directory of its own.
class FingerprintRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VORNASK_CACHE_DIR", state_.path().c_str());
    repo_.write("a.txt", "alpha\n");
    repo_.write("b.txt", "beta\n");
    repo_.write("gone.txt", "bye\n");
    repo_.commit("base");
  }
  // Edits, a deletion and a new untracked file.
  void make_change() {
    repo_.write("a.txt", "alpha 2\n");
    repo_.remove("gone.txt");
    repo_.write("new.txt", "fresh\n");
  }
  std::optional<std::string> key(std::string_view rev = "HEAD") { return pending_change_fingerprint(repo_.root(), rev); }
  void touch(const std::string& rel, int seconds_ahead) {
    auto t = std::chrono::system_clock::now() + std::chrono::seconds(seconds_ahead);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (fs::path(repo_.root()) / rel).c_str(), ts, 0), 0);
  }

  testing::ScopedEnv env_;
  testing::TempDir state_;
  testing::TempRepo repo_;
};

TEST_F(FingerprintRepo, CleanTreeAndUnknownRevisionHaveNoKey) {
  EXPECT_EQ(key(), std::nullopt);
  HookLogRecord log;
  TriggerAnalysis r = hook_is_clean(repo_.root(), "HEAD", InspectInvocation{}, log);
  ASSERT_TRUE(std::holds_alternative<SkipLabel>(r));
  EXPECT_EQ(std::get<SkipLabel>(r), SkipLabel::Clean);
  EXPECT_EQ(log.subject, "HEAD");

  make_change();
  EXPECT_EQ(key("no-such-branch"), std::nullopt);
  EXPECT_EQ(key("no-such..HEAD"), std::nullopt);
  EXPECT_EQ(key("--output=/tmp/x"), std::nullopt);
  EXPECT_EQ(key("HEAD..-x"), std::nullopt);
}

TEST_F(FingerprintRepo, WorkTreeStagedAndCommittedGiveOneKey) {
  std::string old_head = repo_.head();
  make_change();
  auto work = key();
  ASSERT_TRUE(work);
  EXPECT_EQ(work->size(), 16u);
  EXPECT_EQ(work->find_first_not_of("0123456789abcdef"), std::string::npos);

  repo_.git({"add", "-A"});
  auto tree = write_index_tree(repo_.root(), {});
  ASSERT_TRUE(tree);
  EXPECT_EQ(key(tree->base + ".." + tree->tree), work);
  EXPECT_EQ(key("HEAD"), work);  // staged or not, the work tree holds the same change
  // A caller that already asked git for the top level names the change alike.
  EXPECT_EQ(pending_change_fingerprint(repo_.root(), "HEAD", show_toplevel(repo_.root())), work);

  std::string new_head = repo_.commit("change");
  EXPECT_EQ(key(old_head + ".." + new_head), work);
  EXPECT_EQ(key(old_head + "..."), work);  // an empty head side means HEAD
  EXPECT_EQ(key("HEAD"), std::nullopt);
}

TEST_F(FingerprintRepo, ContentNotTimeDecides) {
  make_change();
  auto before = key();
  touch("a.txt", 120);
  touch("new.txt", 120);
  EXPECT_EQ(key(), before);
  repo_.write("a.txt", "alpha 3\n");  // one byte differs
  auto edited = key();
  ASSERT_TRUE(edited);
  EXPECT_NE(edited, before);
  repo_.write("new.txt", "freshX\n");
  EXPECT_NE(key(), edited);
}

// Thousands of paths fill the child's pipes both ways: the batch still
// answers, so a touch changes nothing.
TEST_F(FingerprintRepo, ManyFilesHashInOneBatch) {
  for (int i = 0; i < 3000; ++i) repo_.write("many/f" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
  auto first = key();
  ASSERT_TRUE(first);
  touch("many/f1234.txt", 200);
  EXPECT_EQ(key(), first);
}

TEST_F(FingerprintRepo, DeletedFileContributes) {
  repo_.write("a.txt", "alpha 2\n");
  auto edit_only = key();
  repo_.remove("gone.txt");
  auto with_deletion = key();
  ASSERT_TRUE(edit_only && with_deletion);
  EXPECT_NE(edit_only, with_deletion);
  repo_.write("a.txt", "alpha\n");
  EXPECT_TRUE(key());  // a deletion alone is a pending change
}

// A link counts by its target text, as git stores it; what it points to is
// never read, and a FIFO in the tree cannot hold the hook.
TEST_F(FingerprintRepo, LinksCountByTheirTargetTextAndFifosAreNeverOpened) {
  testing::TempDir outside;
  outside.write("secret.txt", "one\n");
  fs::create_symlink(outside.path() + "/secret.txt", fs::path(repo_.root()) / "link.txt");
  ASSERT_EQ(::mkfifo((fs::path(repo_.root()) / "pipe.txt").c_str(), 0600), 0);
  fs::create_symlink("pipe.txt", fs::path(repo_.root()) / "to_pipe.txt");
  auto first = key();
  ASSERT_TRUE(first);
  outside.write("secret.txt", "two\n");
  EXPECT_EQ(key(), first);
  fs::remove(fs::path(repo_.root()) / "link.txt");
  fs::create_symlink(outside.path() + "/other.txt", fs::path(repo_.root()) / "link.txt");
  EXPECT_NE(key(), first);
}

// When git cannot hash the work tree the key still exists, standing on the
// files' sizes and modification times.
TEST_F(FingerprintRepo, FailedHashBatchStillGivesAKey) {
  make_change();
  auto hashed = key();
  testing::TempDir bin;
  std::string real_git = testing::run_command({"sh", "-c", "command -v git"});
  while (!real_git.empty() && real_git.back() == '\n') real_git.pop_back();
  ASSERT_FALSE(real_git.empty());
  bin.write("git", "#!/bin/sh\nfor a; do [ \"$a\" = hash-object ] && exit 1; done\nexec " + real_git + " \"$@\"\n");
  fs::permissions(fs::path(bin.path()) / "git", fs::perms::owner_all);
  env_.set("PATH", (bin.path() + ":" + std::getenv("PATH")).c_str());

  auto unhashed = key();
  ASSERT_TRUE(unhashed);
  EXPECT_NE(unhashed, hashed);
  EXPECT_EQ(key(), unhashed);
  touch("a.txt", 300);
  EXPECT_NE(key(), unhashed);
}

TEST_F(FingerprintRepo, NestedRepositoryContributesItsHead) {
  fs::path nested = fs::path(repo_.root()) / "nested";
  fs::create_directories(nested);
  auto git_in = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", nested.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    int st = 0;
    testing::run_command(argv, &st);
    ASSERT_EQ(st, 0);
  };
  git_in({"init", "-q"});
  git_in({"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "one"});
  auto first = key();
  ASSERT_TRUE(first);
  EXPECT_EQ(key(), first);
  git_in({"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "two"});
  EXPECT_NE(key(), first);
}

TEST_F(FingerprintRepo, TriggerCarriesMarkersOfOneChangeAndTheirPriorReview) {
  make_change();
  std::string k = *key();
  HookLogRecord log;
  log.session_id = "ses/1";
  TriggerAnalysis r = hook_is_clean(repo_.root(), "HEAD", CommitInvocation{false, true}, log);
  ASSERT_TRUE(std::holds_alternative<HookTrigger>(r));
  const HookTrigger& t = std::get<HookTrigger>(r);
  EXPECT_EQ(t.id_marker, "id-" + k + ".ses1");
  EXPECT_EQ(t.rec_marker, "rec-" + k + ".ses1");
  EXPECT_EQ(t.try_marker, "try-" + k + ".ses1");
  EXPECT_EQ(t.range, "HEAD");
  EXPECT_EQ(t.root, fs::path(repo_.root()));
  EXPECT_EQ(t.prior_review, std::nullopt);
  EXPECT_EQ(t.invocation, (InvocationKind{CommitInvocation{false, true}}));

  // A manual run's session-less marker counts; the session's own wins.
  write_hook_marker("id-" + k, "manual", false);
  r = hook_is_clean(repo_.root(), "HEAD", CommitInvocation{}, log);
  EXPECT_EQ(std::get<HookTrigger>(r).prior_review, (HookMarker{"manual", false}));
  write_hook_marker("id-" + k + ".ses1", "hook", true);
  r = hook_is_clean(repo_.root(), "HEAD", CommitInvocation{}, log);
  EXPECT_EQ(std::get<HookTrigger>(r).prior_review, (HookMarker{"hook", true}));
}

TEST_F(FingerprintRepo, ManualImpactRunMarksTheChangeReviewed) {
  make_change();
  std::string k = *key();
  ImpactReport report;
  report.range = "HEAD";
  report.empty = false;
  report.changed_files = {"a.txt"};
  report.limits = {LimitReason::FileTooLarge};
  std::string markdown = render_impact_markdown(report, false);
  std::string headline = markdown.substr(0, markdown.find('\n'));
  ASSERT_FALSE(headline.empty());

  // Started in a subdirectory, the run still names the change as the hook does.
  fs::create_directories(fs::path(repo_.root()) / "sub");
  write_manual_review_marker(manual_review_marker_name(fs::path(repo_.root()) / "sub", ""), report);
  EXPECT_EQ(read_hook_marker("id-" + k, SESSIONLESS_MARKER_MAX_AGE_SECS), (HookMarker{headline, true}));

  ImpactReport nothing;
  write_manual_review_marker(manual_review_marker_name(repo_.root(), "HEAD"), nothing);
  EXPECT_EQ(read_hook_marker("id-" + k, SESSIONLESS_MARKER_MAX_AGE_SECS), (HookMarker{"", false}));

  remove_state_file("id-" + k);
  env_.set("VORNASK_NO_MARKER", "");
  EXPECT_EQ(manual_review_marker_name(repo_.root(), "HEAD"), std::nullopt);
  write_manual_review_marker(manual_review_marker_name(repo_.root(), "HEAD"), report);
  EXPECT_EQ(read_hook_marker("id-" + k, STATE_FILE_MAX_AGE_SECS), std::nullopt);
}

}  // namespace
}  // namespace vornask
