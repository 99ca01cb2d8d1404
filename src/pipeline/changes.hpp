// Change collection: what a range (or the working tree) changed, as the
// listing, hunks, deletions and renames git reports, filtered by the path
// policy; the range's raw patch; the symbols an uncommitted change touches.
#pragma once

#include <functional>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "git/git.hpp"
#include "run/resource.hpp"

namespace vornask {

using RunClock = std::chrono::steady_clock;

// Absorbs the run's deadline only: with a governor, a time-out is recorded
// as "deadline" and the run goes on with what it has, whichever git call was
// running. The listings the whole change rests on (the hunks, the patch) end
// a run there like every later step; a cancel still fails the call.
bool absorb_deadline(const GitError& e, const GovernorHandle& governor);

// One of the 21 lockfile names, byte for byte.
bool is_lockfile(std::string_view path);

struct ChangeSet {
  std::vector<ChangedHunk> hunks;
  std::string diff_text;
  std::vector<std::string> changed_files;
  std::vector<std::string> untracked_files;
  std::vector<std::string> deleted_files;
  std::vector<RenamePair> renamed_files;
  std::vector<std::string> lockfile_changes;
  std::vector<std::string> ignored_changes;
  std::vector<std::string> source_revisions;
  std::vector<std::string> commit_messages;
  std::optional<std::string> commit_message;
  std::optional<std::string> head_revision;
  std::optional<std::string> base_label;
  std::uint64_t policy_excluded_count = 0;
  std::optional<std::uint64_t> commit_count;
  double pre_phase_ms = 0.0;
};

struct NoHunkChanges {
  std::vector<std::string> changed_files;
  // Files moved in the working tree that the change listing made renames of;
  // the deletion listing of a change without hunks names them deleted.
  std::vector<RenamePair> moved_files;
  std::vector<std::string> untracked_files;
  std::vector<std::string> lockfile_changes;
  std::vector<std::string> ignored_changes;
  std::uint64_t policy_excluded_count = 0;
};

struct Changes {
  std::optional<ChangeSet> full;  // set: hunks remain
  NoHunkChanges none;             // used when `full` is empty
};

// Makes the moves of `moved` renames in a deletion listing (deleted paths
// joined with the root, renames relative).
void add_moved_files(const std::filesystem::path& root, const std::vector<RenamePair>& moved,
                     std::vector<std::string>& deleted, std::vector<RenamePair>& renamed);

Result<Changes> collect_changes(const std::filesystem::path& root, const std::optional<std::string>& base,
                                bool staged, const std::optional<std::string>& staged_label,
                                const std::vector<std::string>& filters, bool include_untracked,
                                const GovernorHandle& governor, RunClock::time_point start);

struct HunksAndUntracked {
  std::vector<ChangedHunk> hunks;
  std::vector<std::string> untracked;
};
// `known_hunks`, when given, may answer the zero-context listing's hunks
// without its git child; none from it lists them.
using KnownHunks = std::function<std::optional<std::vector<ChangedHunk>>()>;
Result<HunksAndUntracked> changed_and_untracked_files(const std::filesystem::path& root,
                                                      const std::optional<std::string>& base,
                                                      const std::vector<std::string>& filters, bool include_untracked,
                                                      const GovernorHandle& governor,
                                                      const KnownHunks& known_hunks = {});

struct DeletedAndRenamed {
  std::vector<std::string> deleted;
  std::vector<RenamePair> renamed;
};
Result<DeletedAndRenamed> deleted_paths(const std::filesystem::path& root, const std::optional<std::string>& base,
                                        const std::vector<std::string>& filters, const GovernorHandle& governor);

// The first line that is not empty after trimming, trimmed.
std::optional<std::string> first_nonempty_line(std::string_view text);

struct RawDiff {
  std::string text;
  std::uint64_t redactions = 0;
  std::vector<std::string> kinds;
};
// The range's patch without lockfile, secret and withheld sections, redacted.
Result<RawDiff> raw_diff_text(const std::string& root_dir, const std::string& diff_range, std::uint64_t timeout_secs,
                              const std::vector<std::string>& paths);

// For a duration spec the commit it resolves to ("" for none); otherwise the
// range text unchanged.
Result<std::string> resolve_diff_range_text(const std::string& root_dir, const std::string& diff_range);

// Which of `rel_paths` the engine withholds (secret by name or ignored).
std::vector<std::string> withheld_paths_of(const std::string& root_dir, const std::vector<std::string>& rel_paths);

// For a duration spec the commit it resolves to ("" for none); otherwise the
// range text unchanged.
Result<std::string> resolve_diff_range_text(const std::string& root_dir, const std::string& diff_range);

// Which of `rel_paths` the engine withholds (secret by name or ignored).
std::vector<std::string> withheld_paths_of(const std::string& root_dir, const std::vector<std::string>& rel_paths);

// The symbol names of the innermost fragments that the working tree's changes
// against HEAD touch; sorted, unique; empty on any failure.
std::vector<std::string> changed_symbols_since_head(const std::string& root);

}  // namespace vornask
