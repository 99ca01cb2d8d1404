// Source snapshots: the text of the analysed snapshot (the working tree, or
// one revision read through the batch reader) for every later stage, and the
// loader that turns a candidate file into text.
#pragma once

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "git/git.hpp"
#include "run/resource.hpp"

namespace vornask {

// One blob (a file or a link) of a snapshot's tree.
struct SnapshotTreeEntry {
  std::string rel;  // as git names it below the repository's top
  std::string object_id;
  std::optional<std::uint64_t> size;  // only in a listing made with sizes
  bool link = false;
};
using SnapshotTree = std::vector<SnapshotTreeEntry>;

// One revision of a repository. Shared by handle; reads are serialised by the
// repository mutex, no text is cached. A run keeps its snapshot on its
// governor (store_in_weak_slot).
class SourceSnapshot : public RunSource {
 public:
  // Opens the repository handle (captures the current governor's limits).
  static std::shared_ptr<SourceSnapshot> make(std::filesystem::path root, std::string revision);

  const std::filesystem::path& root() const { return root_; }
  const std::string& revision() const { return revision_; }


  // Reads root-relative `rel` at the revision: from the working tree when
  // it holds that very blob, else through the batch reader.
  GitResult<std::string> read_blob(std::string_view rel);
  // The bytes of root-relative `rel` when the working tree's file has the
  // blob id the revision lists there, so they are the blob's bytes; nothing
  // otherwise (nothing is recorded). Needs no lock: the batch reader serves
  // one blob at a time, and most files of a checked-out revision are these.
  std::optional<std::string> worktree_copy(std::string_view rel);
  // Whether the revision's tree lists root-relative `rel`, so a read of it
  // can succeed; none when the listing cannot tell (not listed, or listed
  // with ids of another length than SHA-1's).
  std::optional<bool> lists(std::string_view rel);
  // The id of the blob read_blob would give for root-relative `rel`, when
  // the tree lists it under a SHA-1 id and a read may still be made; none
  // otherwise. What a blob holds never changes, so its id names its bytes.
  std::optional<std::string> listed_blob_id(std::string_view rel);
  // The revision's whole tree, listed once for every reader of the run (the
  // failure too). Sizes make git look into every object, so only a reader
  // that needs them asks for them; a listing with sizes, once made, serves
  // the readers that do not.
  GitResult<const SnapshotTree*> tree(bool with_sizes);
  // Marks the repository lock as poisoned (a reader failed while holding it).
  void poison_for_test();
  pid_t batch_reader_pid();

 private:
  SourceSnapshot(std::filesystem::path root, std::string revision);
  // The tree's entries by root-relative path, made on first use from
  // whichever listing there is; null when the tree cannot be listed.
  const std::unordered_map<std::string_view, const SnapshotTreeEntry*>* tree_blob_ids();
  // The listed SHA-1 id of `rel`, unless worktree_copy and listed_blob_id
  // refuse the path (poisoned, a name the batch reader spells otherwise, past
  // the deadline, not listed); null then.
  const std::string* readable_blob_id(std::string_view rel);
  std::filesystem::path root_;
  std::string revision_;
  std::mutex repo_mutex_;
  std::atomic<bool> poisoned_{false};
  GitRepo repo_;
  std::mutex tree_mutex_;
  std::optional<GitResult<SnapshotTree>> tree_plain_, tree_sized_;
  std::once_flag ids_once_;
  std::optional<std::unordered_map<std::string_view, const SnapshotTreeEntry*>> tree_ids_;
  bool ids_whole_ = false;  // every entry of the listing is in tree_ids_

 public:
  // Set once, when the snapshot is first installed in a governor
  // (store_in_weak_slot); failed reads record their reason through it.
  GovernorLink governor;
};

using SnapshotHandle = std::shared_ptr<SourceSnapshot>;

// Under the governor's source lock, a new handle on the run's snapshot (or
// null when the run reads the working tree).
SnapshotHandle current_source_snapshot(const ResourceGovernor& governor);

// The calling thread's current source: its installed slot, else the current
// governor's snapshot, else nothing.
SnapshotHandle source_text();

// Installs a source (a snapshot, or nothing = the working tree) in the
// thread's slot for the scope's lifetime, restoring the previous state
// (which may be "not installed") on every exit.
class CurrentSourceScope {
 public:
  explicit CurrentSourceScope(SnapshotHandle source);
  ~CurrentSourceScope();
  CurrentSourceScope(const CurrentSourceScope&) = delete;
  CurrentSourceScope& operator=(const CurrentSourceScope&) = delete;

 private:
  std::optional<SnapshotHandle> previous_;
};

// The thread-local state of one run, installed together for the scope's
// lifetime and restored on every exit: the governor as the current governor
// (the edge charge reset), its cancel flag as the current token, the git
// timeout, and, when one is given, the current source. Without a source the
// thread finds the run's snapshot through the governor.
class RunScope {
 public:
  RunScope(GovernorHandle governor, std::uint64_t timeout_secs);
  RunScope(GovernorHandle governor, std::uint64_t timeout_secs, SnapshotHandle source);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  std::uint64_t saved_timeout_;
  CancelTokenScope token_;
  GovernorScope governor_;
  std::optional<CurrentSourceScope> source_;
};

// The limit reason a failed git call leaves on a run that goes on without
// its answer: "deadline", "cancelled", else "read_failed".
LimitReason git_failure_reason(const GitError& error);
// Records that reason on the calling thread's governor, else on the one the
// snapshot is linked to; nothing when there is neither.
void record_git_failure(const SnapshotHandle& snapshot, const GitError& error);

// The whole content of one file of `current` (full path), or nothing; failed
// reads record their limit reason. Without a snapshot the working tree is
// read as git sees it (a symbolic link is its target text, only regular
// files are read): with `root`, nothing below it is followed; without one,
// no component of the full path may be a link (the run's root is resolved,
// so its files' full paths hold none).
std::optional<std::string> read_snapshot_file(const SnapshotHandle& current, const std::filesystem::path& path);
std::optional<std::string> read_snapshot_file(const SnapshotHandle& current, const std::filesystem::path& root,
                                              const std::filesystem::path& path);
// read_snapshot_file's bytes when the working tree holds the snapshot's
// very blob for `path` (a full path); nothing, and nothing recorded, when
// it does not or there is no snapshot.
std::optional<std::string> read_unchanged_snapshot_file(const SnapshotHandle& current,
                                                        const std::filesystem::path& path);
// False when `current` is a snapshot whose tree does not list `path` (a
// full path), so read_snapshot_file would find nothing there: a probe for
// a file that may be absent needs no read. True when it may be there.
bool snapshot_may_hold(const SnapshotHandle& current, const std::filesystem::path& path);
// The blob id read_snapshot_file reads `path` (a full path) of `current`
// from (SourceSnapshot::listed_blob_id); none without a snapshot.
std::optional<std::string> snapshot_blob_id(const SnapshotHandle& current, const std::filesystem::path& path);
// A regular file outside the working tree (a cache entry) read whole;
// nothing when it cannot be opened or read, or holds more than `max_bytes`.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path,
                                           std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());
// read_snapshot_file through source_text(), valid UTF-8 only.
std::optional<std::string> read_text_cached(const std::filesystem::path& root, const std::filesystem::path& path);

// Runs every discovery strategy on the data-parallel pool with the worker's
// current source set to `source` (or to nothing) during its `discover` call,
// and returns (name, discovered records) per strategy, in strategy order.
// `members` is a sequence of pointer-likes to objects with
// `discover(const Context&)` and `name()`.
template <class Members, class Context>
auto collect_with_source_context_par(const Members& members, const Context& ctx, const SnapshotHandle& source) {
  using Found = std::decay_t<decltype((*std::begin(members))->discover(ctx))>;
  using Name = std::decay_t<decltype((*std::begin(members))->name())>;
  std::vector<const std::decay_t<decltype(**std::begin(members))>*> list;
  for (const auto& m : members) list.push_back(&*m);
  std::vector<std::pair<Name, Found>> out(list.size());
  tbb::parallel_for(std::size_t{0}, list.size(), [&](std::size_t i) {
    tbb::this_task_arena::isolate([&] {
      Found found;
      {
        CurrentSourceScope scope(source);
        found = list[i]->discover(ctx);
      }
      out[i] = std::pair<Name, Found>(list[i]->name(), std::move(found));
    });
  });
  return out;
}

// ---------------------------------------------------------------------------
// Loading a candidate's source

struct HeadScanLimits {
  std::size_t nul_scan_bytes = 8192;
  std::size_t generated_head_lines = 10;
};
const HeadScanLimits& head_scan_limits();

struct SourceText {
  struct Text {
    std::string text;
    bool lossy = false;
  };
  struct TooLarge {};
  struct Skipped {};
  // Bytes that are no text (a NUL near the start: UTF-16, or binary) in a
  // file whose name promises none.
  struct NotText {};
  struct Interrupted {
    LimitReason reason;  // "deadline" or "cancelled"
  };
  std::variant<Text, TooLarge, Skipped, NotText, Interrupted> value;

  bool is_text() const { return std::holds_alternative<Text>(value); }
  bool is_too_large() const { return std::holds_alternative<TooLarge>(value); }
  bool is_skipped() const { return std::holds_alternative<Skipped>(value); }
  bool is_not_text() const { return std::holds_alternative<NotText>(value); }
  bool is_interrupted() const { return std::holds_alternative<Interrupted>(value); }
  const Text* text() const { return std::get_if<Text>(&value); }
  const Interrupted* interrupted() const { return std::get_if<Interrupted>(&value); }
};

// Reads one candidate file from the given revisions (batch reader with
// `repo`, else `git show`) or from the working tree, applying the size
// limit of its class (changed or not) and the binary tests. A revision whose
// file is no text decides: the later ones are not read for it. `repo_lock`,
// when given, is held around each use of `repo`, so that loads may run
// beside one another on one handle. `snapshot_bytes`, when given, are the
// current snapshot's bytes of the file, already read: they stand for the
// read of the snapshot's revision.
SourceText load_candidate_source(const std::filesystem::path& path, const std::filesystem::path& root,
                                 const std::vector<std::string>& revisions, GitRepo* repo, bool changed,
                                 std::mutex* repo_lock = nullptr, const std::string* snapshot_bytes = nullptr);

// Drops a UTF-8 byte-order mark, decodes (lossily when needed) and turns
// CRLF into LF; second is true when the bytes were not valid UTF-8.
std::pair<std::string, bool> decode_source_text(std::string_view bytes);
bool has_nul_in_head(std::string_view bytes);

// nullopt: no snapshot (the working tree).
GitResult<std::optional<std::vector<LsTreeEntry>>> git_ls_tree(const std::shared_ptr<SourceSnapshot>& source,
                                                               const std::vector<std::string>& filters);
GitResult<std::vector<std::string>> git_ls_files(const std::shared_ptr<SourceSnapshot>& source,
                                                 const std::filesystem::path& root);
// The blobs git_ls_tree lists, without their sizes (git need not look into
// every object): `size` stays 0. nullopt: no snapshot. Both read the
// snapshot's own listing when no filter narrows it.
GitResult<std::optional<std::vector<LsTreeEntry>>> git_ls_tree_ids(const std::shared_ptr<SourceSnapshot>& source);

}  // namespace vornask
