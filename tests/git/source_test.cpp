/*
 * Drives source reading through real files and repositories and checks where each text comes from:
 * the working tree, a revision held by a SourceSnapshot, or bytes the caller already has. A read
 * finds its snapshot through the current source scope or, without one, through the thread's
 * governor, so tests of the second path install a GovernorScope and attach the snapshot with
 * store_in_weak_slot. A read that yields nothing returns an empty optional or a result without
 * text, and the reason for a failure is then looked up on the governor or in the result. The last
 * test compares a tree listing sized in parts with a single listing.
 */
#include "git/source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "git/internal.hpp"
#include "run/resource.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempRepo;

GovernorHandle unlimited_governor(std::uint64_t timeout = UNLIMITED) {
  return new_resource_governor(ResourceLimits::unlimited(), timeout);
}

// The placeholder lets a result without text be compared and printed like any other, and some
// cases expect it as their outcome.
std::string text_of(const SourceText& s) { return s.text() ? s.text()->text : std::string("<no text>"); }

// ---------------------------------------------------------------------------
// Snapshot reads

TEST(SnapshotReads, WorkingTreeWithoutASnapshot) {
  TempDir dir;
  dir.write("a.txt", "hello\n");
  // The explicit length keeps the NUL and the byte after it; built from the bare literal, the
  // string would end after two bytes. The raw read must return all four bytes, while the text read
  // refuses them.
  dir.write("bin.dat", std::string("\xff\xfe\x00x", 4));
  fs::create_directories(fs::path(dir.path()) / "sub");
  auto gov = unlimited_governor();
  GovernorScope scope(gov);
  EXPECT_EQ(read_text_cached(dir.path(), dir.path() + "/a.txt"), "hello\n");
  EXPECT_EQ(read_text_cached(dir.path(), dir.path() + "/missing.txt"), std::nullopt);
  EXPECT_EQ(read_text_cached(dir.path(), dir.path() + "/sub"), std::nullopt);
  EXPECT_EQ(read_text_cached(dir.path(), dir.path() + "/a.txt/below"), std::nullopt);
  EXPECT_EQ(read_snapshot_file(nullptr, dir.path() + "/bin.dat"), std::string("\xff\xfe\x00x", 4));
  EXPECT_EQ(read_text_cached(dir.path(), dir.path() + "/bin.dat"), std::nullopt);
  // A missing file, a directory, a path below a regular file and undecodable bytes are ordinary
  // answers, so none of them leaves a reason on the governor. Only a read that breaks does, as the
  // next test shows.
  EXPECT_TRUE(gov->reasons().empty());
}

TEST(SnapshotReads, UnreadableFileRecordsReadFailed) {
  // Reading the start of one's own memory file fails with an I/O error, for
  // the superuser too.
  auto gov = unlimited_governor();
  GovernorScope scope(gov);
  const std::string mem = "/proc/" + std::to_string(::getpid()) + "/mem";
  EXPECT_EQ(read_text_cached("/proc", mem), std::nullopt);
  EXPECT_EQ(gov->reasons(), std::vector<LimitReason>{LimitReason::ReadFailed});
}

TEST(SnapshotReads, RevisionContentThroughTheGovernorsSnapshot) {
  TempRepo repo;
  repo.write("a.py", "old\n");
  repo.write("dir/b.py", "b\n");
  repo.commit("one");
  repo.write("a.py", "new\n");
  repo.write("added.py", "added\n");
  repo.commit("two");
  auto gov = unlimited_governor();
  GovernorScope scope(gov);
  // HEAD~1 is the first commit, so a.py must read as "old" although the disk has "new", and
  // added.py must be absent although it is on disk. The working tree is no fallback for a
  // snapshot.
  auto snap = SourceSnapshot::make(repo.root(), "HEAD~1");
  // Attaching the snapshot to the governor already current on this thread is enough for
  // source_text() and read_text_cached() to find it; no CurrentSourceScope is needed.
  store_in_weak_slot(gov, snap);
  EXPECT_EQ(source_text(), snap);
  EXPECT_EQ(read_text_cached(repo.root(), repo.root() + "/a.py"), "old\n");
  EXPECT_EQ(read_text_cached(repo.root(), repo.root() + "/added.py"), std::nullopt);
  EXPECT_EQ(read_text_cached(repo.root(), repo.root() + "/dir"), std::nullopt);
  EXPECT_EQ(read_text_cached(repo.root(), "a.py"), std::nullopt);  // relative: never asks git
  EXPECT_TRUE(gov->reasons().empty());
  // One batch child served every read.
  EXPECT_GT(snap->batch_reader_pid(), 0);
}

TEST(SnapshotReads, WorkingTreeCopiesServeOnlyTheRevisionsOwnBytes) {
  TempRepo repo;
  repo.write("a.py", "one\n");
  repo.write("b.py", "same\n");
  repo.write("c.py", "gone\n");
  repo.commit("one");
  repo.write("a.py", "two\n");
  repo.commit("two");
  repo.write("b.py", "edited\n");  // not committed
  repo.remove("c.py");
  repo.write("d.py", "untracked\n");
  // At this point a.py on disk equals HEAD but not HEAD~1, b.py differs from both, c.py exists
  // only in the revisions and d.py only on disk.
  auto gov = unlimited_governor();
  GovernorScope scope(gov);
  auto head = SourceSnapshot::make(repo.root(), "HEAD");
  // Nothing differs from HEAD here, so the batch reader is never started.
  EXPECT_EQ(head->worktree_copy("a.py"), "two\n");
  EXPECT_EQ(head->read_blob("a.py").value_or("<error>"), "two\n");
  EXPECT_EQ(head->batch_reader_pid(), -1);

  struct Case {
    std::string revision, rel;
    std::optional<std::string> copy;  // the working tree's answer
    std::string blob;                 // what the snapshot reads
    bool listed;                      // whether its tree lists the path
  };
  // No case here may be answered from the disk, so each copy is empty and the content has to come
  // from the revision: a.py at HEAD~1 gives "one" while the disk holds "two". For d.py there is no
  // blob either, and the read returns an error.
  const std::vector<Case> cases = {
      {"HEAD", "b.py", std::nullopt, "same\n", true},   // edited since
      {"HEAD", "c.py", std::nullopt, "gone\n", true},   // removed from the disk
      {"HEAD", "d.py", std::nullopt, "<error>", false},  // not in the revision
      {"HEAD~1", "a.py", std::nullopt, "one\n", true},  // changed after that revision
      {"HEAD~1", "b.py", std::nullopt, "same\n", true},
  };
  // A new snapshot for each case keeps one read from influencing the next. For paths under the
  // root, snapshot_may_hold must agree with lists, although one takes an absolute path and the
  // other a relative one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision + ":" + c.rel);
    auto snap = SourceSnapshot::make(repo.root(), c.revision);
    EXPECT_EQ(snap->lists(c.rel), c.listed);
    EXPECT_EQ(snapshot_may_hold(snap, repo.root() + "/" + c.rel), c.listed);
    EXPECT_EQ(snap->worktree_copy(c.rel), c.copy);
    EXPECT_EQ(snap->read_blob(c.rel).value_or("<error>"), c.blob);
  }
  // Without a snapshot, or for a path outside its root, only a read can tell.
  EXPECT_TRUE(snapshot_may_hold(nullptr, repo.root() + "/d.py"));
  EXPECT_TRUE(snapshot_may_hold(head, "/elsewhere/d.py"));
  // This read answers only where the disk still holds the revision's bytes: a.py does, b.py was
  // edited. With no snapshot it returns nothing even though a.py is on disk, unlike
  // read_snapshot_file, which then reads the working tree.
  EXPECT_EQ(read_unchanged_snapshot_file(head, repo.root() + "/a.py"), "two\n");
  EXPECT_EQ(read_unchanged_snapshot_file(head, repo.root() + "/b.py"), std::nullopt);
  EXPECT_EQ(read_unchanged_snapshot_file(nullptr, repo.root() + "/a.py"), std::nullopt);
  EXPECT_TRUE(gov->reasons().empty());
}

TEST(SnapshotReads, FailuresRecordTheirReasonOnTheFirstGovernor) {
  TempRepo repo;
  // One byte over the limit, the smallest blob that must be refused.
  repo.write("big.bin", std::string(CATFILE_MAX_BLOB_BYTES + 1, 'x'));
  repo.write("a.py", "a\n");
  repo.commit("one");
  auto first = unlimited_governor();
  auto second = unlimited_governor();
  auto snap = SourceSnapshot::make(repo.root(), "HEAD");
  // No GovernorScope is open in this test, so a failure can reach a governor only through the
  // snapshot. Both governors hold it, but the one attached first gets the reason and the second
  // stays empty.
  store_in_weak_slot(first, snap);
  store_in_weak_slot(second, snap);
  EXPECT_EQ(current_source_snapshot(*second), snap);
  EXPECT_EQ(read_snapshot_file(snap, repo.root() + "/big.bin"), std::nullopt);
  EXPECT_EQ(first->reasons(), std::vector<LimitReason>{LimitReason::FileTooLarge});
  EXPECT_TRUE(second->reasons().empty());

  // After this even the small a.py cannot be read. The check uses has_reason because the first
  // governor already carries FileTooLarge from the read above.
  snap->poison_for_test();
  EXPECT_EQ(read_snapshot_file(snap, repo.root() + "/a.py"), std::nullopt);
  EXPECT_TRUE(first->has_reason(LimitReason::ReadFailed));
}

TEST(SnapshotReads, CancellationIsRecordedAsCancelled) {
  TempRepo repo;
  repo.write("a.py", "a\n");
  repo.commit("one");
  CancelToken token;
  GovernorHandle gov;
  {
    // The governor has to be created while the token scope is open to be tied to this token. The
    // scope ends before cancel() is called, yet the cancellation still arrives, so the tie
    // outlasts the scope.
    CancelTokenScope token_scope(token.flag());
    gov = new_resource_governor(ResourceLimits::unlimited(), 300);
  }
  GovernorScope scope(gov);
  auto snap = SourceSnapshot::make(repo.root(), "HEAD");
  store_in_weak_slot(gov, snap);
  token.cancel();
  EXPECT_EQ(read_text_cached(repo.root(), repo.root() + "/a.py"), std::nullopt);
  EXPECT_EQ(gov->reasons(), std::vector<LimitReason>{LimitReason::Cancelled});
}

// ---------------------------------------------------------------------------
// The current source and parallel discovery

struct FakeStrategy {
  std::string label;
  fs::path probe;
  std::vector<std::string> discover(const int& ctx) const {
    auto src = source_text();
    auto text = read_text_cached(probe.parent_path(), probe);
    return {label, src ? src->revision() : std::string("working tree"), text.value_or("<none>"),
            std::to_string(ctx)};
  }
  std::string_view name() const { return label; }
};

TEST(CurrentSource, ScopesRestoreThePreviousState) {
  // The root "/r" is never read; the test only compares which snapshot is current.
  auto a = SourceSnapshot::make("/r", "A");
  auto gov = unlimited_governor();
  GovernorScope scope(gov);
  store_in_weak_slot(gov, a);
  EXPECT_EQ(source_text(), a);
  {
    CurrentSourceScope nothing(nullptr);
    EXPECT_EQ(source_text(), nullptr);  // hides the governor's snapshot
    auto b = SourceSnapshot::make("/r", "B");
    {
      CurrentSourceScope inner(b);
      EXPECT_EQ(source_text(), b);
    }
    EXPECT_EQ(source_text(), nullptr);
  }
  EXPECT_EQ(source_text(), a);
}

TEST(CurrentSource, CollectRunsStrategiesWithTheContextsSource) {
  TempRepo repo;
  repo.write("f.txt", "old\n");
  repo.commit("one");
  repo.write("f.txt", "new\n");
  repo.commit("two");
  auto snap = SourceSnapshot::make(repo.root(), "HEAD~1");
  std::vector<std::unique_ptr<FakeStrategy>> members;
  for (int i = 0; i < 6; ++i)
    members.push_back(std::make_unique<FakeStrategy>(FakeStrategy{"s" + std::to_string(i), repo.root() + "/f.txt"}));

  // No source is current on the calling thread here, so "HEAD~1" and "old" can reach the
  // strategies only through the snapshot argument. Results must come back in the order of members,
  // each under its strategy's name.
  auto with = collect_with_source_context_par(members, 7, snap);
  ASSERT_EQ(with.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(with[i].first, "s" + std::to_string(i));
    EXPECT_EQ(with[i].second, (std::vector<std::string>{"s" + std::to_string(i), "HEAD~1", "old\n", "7"}));
  }
  // With no snapshot the strategies see the working tree, even where the
  // thread's governor holds one; afterwards the thread is as before.
  auto gov = unlimited_governor();
  GovernorScope scope(gov);
  store_in_weak_slot(gov, snap);
  auto without = collect_with_source_context_par(members, 1, nullptr);
  for (const auto& [name, found] : without) {
    EXPECT_EQ(found[1], "working tree");
    EXPECT_EQ(found[2], "new\n");
  }
  EXPECT_EQ(source_text(), snap);
}

// ---------------------------------------------------------------------------
// Loading a candidate's source

TEST(LoadSource, ExtensionsContainmentAndSizeLimits) {
  TempRepo repo;
  TempDir outside;
  outside.write("secret.py", "s = 1\n");
  // The name alone decides here: the content is plain text, but the upper-case image extension
  // still gets it skipped. The file called ".png" has a stem and no extension, so it is read.
  repo.write("logo.PNG", "not really an image");
  repo.write(".png", "a dotfile\n");
  // Both limits are inclusive, and the fifth argument of load_candidate_source picks one: true
  // allows 5,000,000 bytes, false 100,000. Each pair of files sits exactly on its limit and one
  // byte above.
  repo.write("changed_ok.py", std::string(5'000'000, 'a'));
  repo.write("changed_big.py", std::string(5'000'001, 'a'));
  repo.write("small_ok.py", std::string(100'000, 'b'));
  repo.write("small_big.py", std::string(100'001, 'b'));
  fs::create_symlink(outside.path() + "/secret.py", fs::path(repo.root()) / "escape.py");
  fs::path root = repo.root();

  EXPECT_TRUE(load_candidate_source("logo.PNG", root, {}, nullptr, false).is_skipped());
  EXPECT_EQ(text_of(load_candidate_source(".png", root, {}, nullptr, false)), "a dotfile\n");
  // A link reads as its target text, never as the file it names.
  EXPECT_EQ(text_of(load_candidate_source("escape.py", root, {}, nullptr, false)), outside.path() + "/secret.py");
  // An absolute path outside the root is skipped even though the file exists; further down, an
  // absolute path inside the root loads normally.
  EXPECT_TRUE(load_candidate_source(outside.path() + "/secret.py", root, {}, nullptr, false).is_skipped());
  EXPECT_TRUE(load_candidate_source("changed_ok.py", root, {}, nullptr, true).is_text());
  EXPECT_TRUE(load_candidate_source("changed_big.py", root, {}, nullptr, true).is_too_large());
  EXPECT_TRUE(load_candidate_source(repo.root() + "/small_ok.py", root, {}, nullptr, false).is_text());
  EXPECT_TRUE(load_candidate_source("small_big.py", root, {}, nullptr, false).is_too_large());
  EXPECT_TRUE(load_candidate_source("missing.py", root, {}, nullptr, false).is_skipped());
}

TEST(LoadSource, DecodingAndNulBytes) {
  TempRepo repo;
  // Only the head of a file is searched for NUL bytes. One at index 7999 makes the file not text,
  // one at index 8999 goes unnoticed, and the text is then not marked lossy.
  std::string nul_early(10000, 'a');
  nul_early[7999] = '\0';
  std::string nul_late(10000, 'a');
  nul_late[8999] = '\0';
  repo.write("early.txt", nul_early);
  repo.write("late.txt", nul_late);
  // The byte order mark is dropped and each CRLF becomes LF, but the lone carriage return before
  // the second "x" position, after "world", stays.
  repo.write("bom.txt", "\xEF\xBB\xBFhello\r\nworld\rx\r\n");
  repo.write("latin.txt", "caf\xE9\n");
  fs::path root = repo.root();
  EXPECT_TRUE(load_candidate_source("early.txt", root, {}, nullptr, false).is_not_text());
  auto late = load_candidate_source("late.txt", root, {}, nullptr, false);
  ASSERT_TRUE(late.is_text());
  EXPECT_FALSE(late.text()->lossy);
  auto bom = load_candidate_source("bom.txt", root, {}, nullptr, false);
  EXPECT_EQ(text_of(bom), "hello\nworld\rx\n");
  auto latin = load_candidate_source("latin.txt", root, {}, nullptr, false);
  ASSERT_TRUE(latin.is_text());
  // The byte E9 is not valid UTF-8 on its own, so it becomes the three-byte replacement character
  // and the text is marked lossy.
  EXPECT_EQ(latin.text()->text, "caf\xEF\xBF\xBD\n");
  EXPECT_TRUE(latin.text()->lossy);
  EXPECT_TRUE(has_nul_in_head(std::string("a\0", 2)));
  EXPECT_FALSE(has_nul_in_head(nul_late));
  EXPECT_EQ(decode_source_text("\xEF\xBB\xBF"), (std::pair<std::string, bool>{"", false}));
}

TEST(LoadSource, RevisionsInOrderOfPreference) {
  TempRepo repo;
  // The file is one byte over the 100,000 limit at HEAD~2, small at HEAD~1, and gone from both
  // HEAD and the disk. A refusal for size is therefore still reported when nothing later has the
  // file, but a later revision that fits wins over it.
  repo.write("f.py", std::string(100'001, 'x'));
  repo.commit("big");
  repo.write("f.py", "small = 1\n");
  repo.write("g.py", "g = 1\n");
  repo.commit("small");
  repo.git({"rm", "-q", "f.py"});
  repo.commit("gone");
  fs::path root = repo.root();
  auto handle = GitRepo::open(repo.root());
  // Too large at the first revision, absent at the second.
  EXPECT_TRUE(load_candidate_source("f.py", root, {"HEAD~2", "HEAD"}, &handle, false).is_too_large());
  // Too large at the first, small at the second.
  EXPECT_EQ(text_of(load_candidate_source("f.py", root, {"HEAD~2", "HEAD~1"}, &handle, false)), "small = 1\n");
  // Without a handle the same through git show.
  EXPECT_EQ(text_of(load_candidate_source("f.py", root, {"HEAD~1"}, nullptr, false)), "small = 1\n");
  // The working tree is the last resort.
  repo.write("disk_only.py", "disk\n");
  EXPECT_EQ(text_of(load_candidate_source("disk_only.py", root, {"HEAD"}, &handle, false)), "disk\n");
  // A snapshot run never reads the working tree.
  auto snap = SourceSnapshot::make(repo.root(), "HEAD");
  // From here to the end of the test the snapshot is current, and the file just loaded from disk
  // must be skipped, both with HEAD given and with no revisions at all.
  CurrentSourceScope scope(snap);
  EXPECT_TRUE(load_candidate_source("disk_only.py", root, {"HEAD"}, &handle, false).is_skipped());
  EXPECT_TRUE(load_candidate_source("disk_only.py", root, {}, nullptr, false).is_skipped());
}

TEST(LoadSource, InterruptedReadsStopAtOnce) {
  TempRepo repo;
  repo.write("f.py", "x = 1\n");
  repo.commit("one");
  CancelToken token;
  GovernorHandle gov;
  {
    CancelTokenScope token_scope(token.flag());
    gov = new_resource_governor(ResourceLimits::unlimited(), 300);
  }
  GovernorScope scope(gov);
  auto handle = GitRepo::open(repo.root());
  token.cancel();
  auto cancelled = load_candidate_source("f.py", repo.root(), {"HEAD"}, &handle, false);
  ASSERT_TRUE(cancelled.is_interrupted());
  EXPECT_EQ(cancelled.interrupted()->reason, LimitReason::Cancelled);

  // A timeout of 0 has already run out at the first read. The new scope hides the cancelled
  // governor, so the reason must be Deadline and not Cancelled; passing no handle and two
  // revisions covers the other way of reading.
  auto expired = new_resource_governor(ResourceLimits::unlimited(), 0);
  GovernorScope expired_scope(expired);
  auto timed_out = load_candidate_source("f.py", repo.root(), {"HEAD", "HEAD"}, nullptr, false);
  ASSERT_TRUE(timed_out.is_interrupted());
  EXPECT_EQ(timed_out.interrupted()->reason, LimitReason::Deadline);
}

// Bytes already read for the snapshot stand for its revision's read alone,
// are decoded like a read, and give way to the refusal of a stopped run.
TEST(LoadSource, BytesReadBeforeStandForTheSnapshotsRevisionOnly) {
  TempRepo repo;
  repo.write("f.py", "old = 1\n");
  repo.commit("one");
  repo.write("f.py", "new = 2\n");
  repo.commit("two");
  const fs::path root = repo.root();
  auto handle = GitRepo::open(repo.root());
  CurrentSourceScope scope(SourceSnapshot::make(repo.root(), "HEAD"));
  // The first bytes match nothing stored, so getting them back proves they were used. For HEAD~1
  // they are ignored and the old text is read. At 200,000 bytes they exceed the 100,000 limit:
  // alone they give no text, while with HEAD~1 next in line its text is returned. The byte order
  // mark is a separate literal because the "b" after it would be taken as another hex digit.
  struct Case {
    std::vector<std::string> revisions;
    std::string bytes;
    std::string text;
  } cases[] = {
      {{"HEAD"}, "read = 3\n", "read = 3\n"},
      {{"HEAD"}, "\xEF\xBB\xBF" "bom = 4\r\n", "bom = 4\n"},
      {{"HEAD~1"}, "new = 2\n", "old = 1\n"},
      {{"HEAD"}, std::string(200000, '#'), "<no text>"},
      {{"HEAD", "HEAD~1"}, std::string(200000, '#'), "old = 1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(load_candidate_source("f.py", root, c.revisions, &handle, false, nullptr, &c.bytes)), c.text)
        << c.revisions.front() << " " << c.bytes.size();
  }
  const std::string bytes = "new = 2\n";
  // The bytes are at hand and need no reading, but a governor past its deadline must still stop
  // the load.
  auto expired = new_resource_governor(ResourceLimits::unlimited(), 0);
  GovernorScope expired_scope(expired);
  auto late = load_candidate_source("f.py", root, {"HEAD"}, &handle, false, nullptr, &bytes);
  ASSERT_TRUE(late.is_interrupted());
  EXPECT_EQ(late.interrupted()->reason, LimitReason::Deadline);
}

// ---------------------------------------------------------------------------
// The tree with sizes, sized in parts

TEST(SnapshotTreeSizes, InPartsAsOneListingGivesThem) {
  TempRepo repo;
  repo.write("a.txt", "one\n");
  repo.write("dir/b.txt", "twenty bytes of it.\n");
  repo.write("dir/empty.txt", "");
  repo.write("c.py", std::string(5000, 'x'));
  fs::create_symlink("a.txt", fs::path(repo.root()) / "link");
  repo.commit("one");
  const auto snapshot = SourceSnapshot::make(repo.root(), "HEAD");
  auto whole = snapshot->tree(true);
  ASSERT_TRUE(whole);
  // Five blobs: three files with content, one empty file and the link. The part counts below are
  // chosen around this number.
  ASSERT_EQ((*whole)->size(), 5u);
  // One part, a part per blob, and more parts than blobs.
  for (std::size_t parts : {1u, 3u, 5u, 9u}) {
    auto split = detail::list_tree_sized_in_parts(repo.root(), "HEAD", parts, 1);
    ASSERT_TRUE(split) << parts;
    // Sizes must match before the loop indexes both lists. Comparing by position also requires the
    // parts to be joined in the order of the single listing.
    ASSERT_EQ(split->size(), (*whole)->size()) << parts;
    for (std::size_t i = 0; i < split->size(); ++i) {
      const SnapshotTreeEntry &got = (*split)[i], &want = (**whole)[i];
      EXPECT_EQ(got.rel, want.rel);
      EXPECT_EQ(got.object_id, want.object_id);
      EXPECT_EQ(got.size, want.size) << got.rel;
      EXPECT_EQ(got.link, want.link);
    }
  }
  // A blob the store lost (the one listing names it without a size), a
  // revision it lacks: no answer, so the one listing gives its own.
  const std::string id = repo.git({"rev-parse", "HEAD:c.py"}).substr(0, 40);
  // A loose object lies in a directory named by the first two hex digits of its id, in a file
  // named by the other 38. Asserting the removal makes sure that the blob really was stored there
  // and is now gone.
  ASSERT_TRUE(fs::remove(fs::path(repo.root()) / ".git" / "objects" / id.substr(0, 2) / id.substr(2)));
  EXPECT_FALSE(detail::list_tree_sized_in_parts(repo.root(), "HEAD", 3, 1));
  EXPECT_FALSE(detail::list_tree_sized_in_parts(repo.root(), "nope", 3, 1));
}

}  // namespace
}  // namespace vornask
