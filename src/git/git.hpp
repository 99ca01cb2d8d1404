// Git access: every read of repository state goes through a `git` child
// process started here, from an argument vector, in its own process group,
// with a cleaned environment, and waited for under the thread's run timeout
// and (during a run) the governor's child deadline and cancel flag.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/env.hpp"
#include "base/core.hpp"
#include "base/error.hpp"
#include "base/types.hpp"

namespace vornask {

class CatFileWorker;

// ---------------------------------------------------------------------------
// Child processes

// The per-thread run timeout in whole seconds (60 until an entry point stores
// the call's timeout). Every git wait reads it.
std::uint64_t run_timeout_secs();
void set_run_timeout_secs(std::uint64_t seconds);

using GitClock = std::chrono::steady_clock;

// What one git wait obeys: an optional cancel flag and a deadline.
struct WaitLimits {
  std::shared_ptr<const std::atomic<bool>> cancel;
  GitClock::time_point deadline;

  bool cancelled() const { return cancel && cancel->load(std::memory_order_acquire); }
  bool expired() const { return GitClock::now() >= deadline; }
};

// The limits of a wait started now on the calling thread.
WaitLimits current_wait_limits();

// What a finished child produced. `status` is the raw wait status (0: exited
// normally with code 0). Standard error keeps its first 64 KiB only.
struct GitOutput {
  std::string out;
  std::string err;
  int status = 0;
};

// How one standard stream of a child is connected.
enum class ChildStdio : std::uint8_t { Null, Pipe, Inherit, Fd };

// A command description that callers extend before starting it.
struct GitCommand {
  std::string program = "git";
  std::vector<std::string> args;
  // Environment changes applied over the inherited environment: a value sets
  // the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Every inherited variable whose name begins with one of these is removed.
  std::vector<std::string> env_families_removed;
  ChildStdio in = ChildStdio::Null;
  ChildStdio out = ChildStdio::Null;
  ChildStdio err = ChildStdio::Null;
  int in_fd = -1;  // for ChildStdio::Fd on standard input (not closed by the start)
  bool new_process_group = true;

  GitCommand& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  GitCommand& append(const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return *this;
  }
  GitCommand& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// A started child. Destroying one that was never reaped kills its process
// group and reaps it, so no path leaves a zombie behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  bool own_group() const { return own_group_; }
  int status() const { return status_; }
  // Pipe ends held by the parent (-1 when the stream is not piped). `take_*`
  // hands ownership to the caller.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  int take_stdin() { return std::exchange(in_, -1); }
  int take_stdout() { return std::exchange(out_, -1); }
  int take_stderr() { return std::exchange(err_, -1); }
  void close_stdin();
  void close_pipes();

  // Non-blocking reap; true when the child has been reaped (now or before).
  bool try_reap();
  // Waits for the exit for at most `timeout`; true when reaped. `error`
  // receives a failing wait's error.
  bool wait_for(std::chrono::nanoseconds timeout, std::error_code* error = nullptr);

 private:
  friend std::expected<ChildProcess, std::error_code> start_command(const GitCommand& cmd);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  bool own_group_ = false;  // started as the leader of its own process group
  int status_ = 0;
};

// Starts a command (posix_spawn, search path, cleaned environment of the
// command, own process group when asked).
std::expected<ChildProcess, std::error_code> start_command(const GitCommand& cmd);
// Children started by this process so far (for measurements).
std::uint64_t child_processes_started();

// The base command of every git child: "git", the file-system monitor and
// hooks turned off, "-C" root, standard input from the null device, own
// process group; GIT_TERMINAL_PROMPT=0, optional locks off and the C locale;
// removed from the environment the variables that choose another repository
// or index (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE), change what a pathspec
// or a diff option means, translate git's messages, or trace (GIT_TRACE*,
// GIT_REDIRECT_*, GIT_FLUSH).
GitCommand git_command(const std::filesystem::path& root);

// Waits for a started child under the calling thread's wait limits (or the
// given ones), draining its pipes on two reader threads.
GitResult<GitOutput> wait_child_with_deadline(ChildProcess& child);
GitResult<GitOutput> wait_child_with_deadline(ChildProcess& child, const WaitLimits& limits);
// wait_child_with_deadline while a thread of its own writes `input` to the
// child's piped standard input and closes it: written from the waiting
// thread, a long input would fill the pipes both ways before anything drains
// them. A child that stops reading ends the write, never the process.
GitResult<GitOutput> wait_child_writing_input(ChildProcess& child, std::string input);

// Kills the child and its process group and reaps it (at most 2 s). Never fails.
void kill_child_tree(ChildProcess& child);

// The CommandFailed error of a failed command; may run one git command.
GitError git_failure_error(const std::filesystem::path& root, const std::vector<std::string>& args,
                           std::string_view stderr_text);

// The three runners: success text is standard output decoded as UTF-8 with
// invalid sequences replaced.
GitResult<std::string> run_git(const std::filesystem::path& root, const std::vector<std::string>& args);
// Also accepts exit code 1 with an empty standard error, as an empty text.
GitResult<std::string> run_git_output(const std::filesystem::path& root, const std::vector<std::string>& args);
GitResult<std::string> run_git_with_index_file(const std::filesystem::path& root,
                                               const std::filesystem::path& index_file,
                                               const std::vector<std::string>& args);
// run_git, then split at NUL; empty records dropped. The records (names) keep
// their bytes: no replacement of bytes that are not UTF-8.
GitResult<std::vector<std::string>> run_git_lines(const std::filesystem::path& root,
                                                  const std::vector<std::string>& args);

// The runners of a command that compares the working tree with the index (a
// diff with at most one revision). Such a diff refreshes the index's stat
// data as it goes and writes it back, optional locks or not, so the command
// reads and refreshes a private copy of the index instead (GIT_INDEX_FILE):
// the current WorkTreeIndexScope's, or one made for it alone. The
// repository's index stays as it was; what the diff shows does not change.
GitResult<std::string> run_git_on_work_tree(const std::filesystem::path& root, const std::vector<std::string>& args);
GitResult<std::vector<std::string>> run_git_lines_on_work_tree(const std::filesystem::path& root,
                                                               const std::vector<std::string>& args);

// While one is alive on a thread, the commands of that thread (and of the
// aside work started there) that compare a working tree with its index share
// one private copy of that repository's index, made when the first of them
// starts and removed with the scope: one copy for a run, none for a run that
// never reads the working tree. A scope inside another shares its copies.
// Those commands, and the listing of the untracked files, are asked of git
// once a scope: the same command again gets the answer the first one had,
// unless that one failed.
class WorkTreeIndexScope {
 public:
  struct State;

  WorkTreeIndexScope();
  // The copies of the scope current on another thread (AsideTask carries it).
  explicit WorkTreeIndexScope(std::shared_ptr<State> shared);
  static std::shared_ptr<State> current();
  ~WorkTreeIndexScope();
  WorkTreeIndexScope(const WorkTreeIndexScope&) = delete;
  WorkTreeIndexScope& operator=(const WorkTreeIndexScope&) = delete;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<State> previous_;
};

// Work run beside the calling thread, on a thread of its own (2 MiB stack)
// that sees the caller's run timeout, governor, cancel token, reading of
// the ignore rules (IgnoreRulesScope) and private index (WorkTreeIndexScope), so a git
// child started there obeys the same deadline and cancel flag, and a run
// started there stops when the caller's token is cancelled. `wait` joins it,
// and so does the destructor; when no thread can be started the work runs at
// once on the calling thread. An exception of the work is rethrown by `wait`.
// A thread kept from one piece of work for the next: the module's calls keep
// their own apart from the rest (pipe readers, releases, aside work).
enum class ThreadKind { Any, Call };

class AsideTask {
 public:
  explicit AsideTask(std::function<void()> work, ThreadKind kind = ThreadKind::Any);
  ~AsideTask();
  AsideTask(const AsideTask&) = delete;
  AsideTask& operator=(const AsideTask&) = delete;
  void wait();
  // Whether the work ended within `limit`; `wait` still collects its outcome.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The value of one piece of aside work.
template <class T>
class Aside {
 public:
  template <class F>
  explicit Aside(F work) : task_([this, work = std::move(work)]() mutable { value_.emplace(work()); }) {}
  T& get() {
    task_.wait();
    return *value_;
  }

 private:
  std::optional<T> value_;
  AsideTask task_;  // after value_: joined before value_ is destroyed
};

// ---------------------------------------------------------------------------
// The repository handle

// Limits captured from the governor current when a handle was opened.
struct CapturedLimits {
  std::optional<GitClock::time_point> child_deadline;
  std::shared_ptr<const std::atomic<bool>> cancel;
};

class GitRepo {
 public:
  // Runs no git command and cannot fail.
  static GitRepo open(std::filesystem::path root);
  GitRepo(GitRepo&&) noexcept;
  GitRepo& operator=(GitRepo&&) noexcept;
  GitRepo(const GitRepo&) = delete;
  GitRepo& operator=(const GitRepo&) = delete;
  // Shuts a started batch reader down under the handle's limits.
  ~GitRepo();

  const std::filesystem::path& root() const { return root_; }
  const std::optional<CapturedLimits>& captured() const { return captured_; }
  bool batch_reader_started() const { return worker_ != nullptr; }
  // The batch child's process id, when one is running (for tests).
  pid_t batch_reader_pid() const;

  // One blob of a revision through the long-lived `cat-file --batch` child.
  // Needs exclusive access to the handle.
  GitResult<std::string> read_blob(std::string_view revision, std::string_view path);

 private:
  explicit GitRepo(std::filesystem::path root);
  std::filesystem::path root_;
  std::optional<CapturedLimits> captured_;
  std::unique_ptr<CatFileWorker> worker_;
};

// The wait limits of work done for a handle: the thread's governor if any,
// else the limits the handle captured.
WaitLimits effective_git_deadline(const GitRepo& repo);

// Seconds granted to a batch child to exit on a shutdown with limits.
inline constexpr std::uint64_t CATFILE_SHUTDOWN_PARAM = 2;
// Largest blob the batch reader hands over.
inline constexpr std::uint64_t CATFILE_MAX_BLOB_BYTES = 16'000'000;

// The git blob id (SHA-1 of "blob <size>\0" + bytes), lower-case hex.
std::string git_blob_id(std::string_view bytes);

// The bytes of revision:path through one `git show`.
GitResult<std::string> git_show(const std::filesystem::path& root, std::string_view revision, std::string_view path);
GitResult<std::string> git_show_text(const std::filesystem::path& root, std::string_view revision,
                                     std::string_view path);

// ---------------------------------------------------------------------------
// Repository root and revisions

GitResult<bool> is_git_repo(const std::filesystem::path& dir);
std::optional<std::filesystem::path> show_toplevel(const std::filesystem::path& dir);

struct RepoRoot {
  std::filesystem::path root;
  std::vector<std::string> filters;
};
Result<RepoRoot> resolve_repo_root(std::string_view dir, const std::vector<std::string>& filters);

GitResult<void> validate_pathspecs(const std::vector<std::string>& paths);
// A path filter as a pathspec: an absolute path made relative to the root
// (refused outside it), trailing slashes dropped. "" or "." mean everything.
GitResult<std::string> root_relative_filter(const std::filesystem::path& root, const std::string& filter);
GitResult<void> validate_rev_arg(std::string_view rev);
std::optional<std::string> verify_commit(const std::filesystem::path& root, std::string_view rev);

inline constexpr std::string_view EMPTY_TREE_SHA1 = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
inline constexpr std::string_view EMPTY_TREE_SHA256 =
    "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321";
std::string empty_tree_id(const std::filesystem::path& root);

struct RangeSides {
  std::string base;
  std::string head;
  bool operator==(const RangeSides&) const = default;
};
std::optional<RangeSides> split_range(std::string_view range);

// What a run analysed (ProvenanceInput, for the provenance header's "input";
// the record lives with the effective configuration).
struct ProvenanceInput;
ProvenanceInput resolve_range_commits(const std::filesystem::path& root, const std::optional<std::string>& range);
// The same record when the caller holds the commit ids the range names
// (DiffSpec::commits); without them, or once the run must stop (when the
// checks would have been cut short), it asks as resolve_range_commits does.
ProvenanceInput resolve_range_commits(const std::filesystem::path& root, const std::optional<std::string>& range,
                                      const std::optional<RangeSides>& commits);

// ---------------------------------------------------------------------------
// Diff ranges and the staged snapshot

struct IndexTree {
  std::string base;
  std::string tree;
  std::optional<std::string> base_commit;
};

struct DiffSpec {
  std::optional<std::string> range;
  std::optional<IndexTree> index_tree;
  bool from_window = false;
  // Set when `range` is "<merge base>..<head>" of two commit ids git printed
  // while resolving it: the ids the range names, known without asking again.
  std::optional<RangeSides> commits;
};

// A duration window in seconds ("2W", "1h30m", "90min"); nullopt when the
// text is not a valid window.
std::optional<std::uint64_t> parse_duration_window(std::string_view text);
// True when the text is shaped like a window (valid or not).
bool looks_like_duration(std::string_view text);

// A malformed text fails with InvalidRange; a side that names no commit or
// tree fails as git's refusal (CommandFailed), with the side named.
Result<DiffSpec> resolve_range_spec(const std::filesystem::path& root, const std::optional<std::string>& range);

struct IndexStep {
  std::filesystem::path dir;
  std::vector<std::string> args;
};
GitResult<IndexTree> write_index_tree(const std::filesystem::path& root, const std::vector<IndexStep>& steps);
IndexTree verify_snapshot_commit(const std::filesystem::path& root, std::string base, std::string tree);

// ---------------------------------------------------------------------------
// Diff listings

struct ChangedHunk {
  std::shared_ptr<const std::string> path;  // root joined with the repository-relative path
  std::uint32_t new_start = 0;
  std::uint32_t new_count = 0;
  std::uint32_t old_start = 0;
  std::uint32_t old_count = 0;
};

// The fragments that stand for these hunks (see fragments_for_line_ranges).
inline FragmentIdSet fragments_for_hunks(const std::vector<ChangedHunk>& hunks, const std::vector<Fragment>& fragments) {
  return fragments_for_hunks<ChangedHunk>(hunks, fragments);
}

struct RenamePair {
  std::string old_path;
  std::string new_path;
  bool operator==(const RenamePair&) const = default;
};

enum class DiffSide : std::uint8_t { Old, New };
struct DiffFileHeader {
  DiffSide side;
  std::optional<std::string> path;  // absent for /dev/null; joined to the root
};

GitResult<std::vector<std::string>> git_diff_command(const std::vector<std::string>& extra,
                                                     const std::optional<std::string>& range,
                                                     const std::vector<std::string>& filters);
std::optional<DiffFileHeader> parse_diff_file_header(std::string_view line, const std::filesystem::path& root);
std::optional<std::string> repo_path_checked(const std::filesystem::path& root, std::string_view rel);
std::string unquote_git_path(std::string_view text);
// Hunks of a zero-context diff text (the parser behind git_diff_unified0).
std::vector<ChangedHunk> parse_unified0(std::string_view diff, const std::filesystem::path& root);
// The hunks git_diff_unified0 lists, read from git_diff_unified3's patch of
// the same range when that diff holds no rename or copy: each run of changed
// lines between context lines is one hunk of the zero-context diff. None
// when the patch holds a rename or copy, or reads otherwise than expected.
std::optional<std::vector<ChangedHunk>> unified0_hunks_of_patch(std::string_view patch,
                                                                const std::filesystem::path& root);
std::vector<RenamePair> parse_rename_records(std::string_view out);

GitResult<std::vector<ChangedHunk>> git_diff_unified0(const std::filesystem::path& root,
                                                      const std::optional<std::string>& range,
                                                      const std::vector<std::string>& filters);
GitResult<std::string> git_diff_unified3(const std::filesystem::path& root, const std::optional<std::string>& range,
                                         const std::vector<std::string>& filters);
GitResult<std::vector<RenamePair>> git_diff_renames(const std::filesystem::path& root,
                                                    const std::optional<std::string>& range,
                                                    const std::vector<std::string>& filters);
GitResult<std::vector<RenamePair>> renamed_path_pairs(const std::filesystem::path& root,
                                                      const std::optional<std::string>& range,
                                                      const std::vector<std::string>& filters);
GitResult<std::unordered_set<std::string>> renamed_paths_under_root(const std::filesystem::path& root,
                                                                    const std::optional<std::string>& range,
                                                                    const std::vector<std::string>& filters);
GitResult<std::vector<std::string>> git_diff_name_only(const std::filesystem::path& root,
                                                       const std::optional<std::string>& range,
                                                       const std::vector<std::string>& filters);
GitResult<std::unordered_set<std::string>> git_diff_deleted(const std::filesystem::path& root,
                                                            const std::optional<std::string>& range,
                                                            const std::vector<std::string>& filters);

// What `--name-status -M -z` of a range says, read as the three name
// listings above would: the changed paths (the new side of a rename) as
// git_diff_name_only lists them, the deleted paths as git_diff_deleted and
// the renames as git_diff_renames. One child instead of three.
struct NameStatusListing {
  std::vector<std::string> names;
  std::unordered_set<std::string> deleted;
  std::vector<RenamePair> renames;
};
NameStatusListing parse_name_status(std::string_view out, const std::filesystem::path& root);
GitResult<NameStatusListing> git_diff_name_status(const std::filesystem::path& root,
                                                  const std::optional<std::string>& range,
                                                  const std::vector<std::string>& filters);

// A relative record that never climbs above its start ("a/../b" yes, "../b" no).
bool next_plain_relative_path(std::string_view rel);

// ---------------------------------------------------------------------------
// Commit history (never fails: empty text, empty list or 0)

inline constexpr std::size_t COMMIT_MESSAGE_MAX_COUNT = 20;
inline constexpr std::size_t COMMIT_MESSAGE_MAX_CHARS = 2000;

std::string last_commit_message(const std::filesystem::path& root, std::string_view revision);
std::vector<std::string> git_commit_messages(const std::filesystem::path& root, std::string_view base,
                                             std::string_view head);
std::size_t git_rev_list_count(const std::optional<RangeSides>& range, const std::filesystem::path& root);
// The message splitting and capping behind git_commit_messages.
std::vector<std::string> split_commit_messages(std::string_view log_output);

// What a change's header tells of its commits: git_rev_list_count and
// git_commit_messages of base..head and, when asked, last_commit_message of
// head, each as those give it.
struct RangeHistory {
  std::size_t count = 0;
  std::vector<std::string> messages;
  std::string head_message;
};
RangeHistory git_range_history(const std::filesystem::path& root, const RangeSides& range, bool head_message);

// ---------------------------------------------------------------------------
// Grep and tree listings

struct GrepMatch {
  std::string path;  // repository-relative
  std::uint32_t line = 0;
  std::string text;
  bool operator==(const GrepMatch&) const = default;
};

struct LsTreeEntry {
  std::string path;  // the snapshot's root joined with the entry's path
  std::string object_id;
  std::uint64_t size = 0;
};

struct GrepResult {
  std::vector<GrepMatch> matches;
  std::vector<std::string> withheld;  // repository-relative, sorted, each once
};

struct WordGrepResult {
  std::vector<std::string> paths;  // joined to the root
  std::vector<std::string> withheld;
};

// Grep pattern arguments; a pattern file is removed when this is destroyed.
class PatternArgs {
 public:
  PatternArgs() = default;
  PatternArgs(std::vector<std::string> args, std::optional<std::filesystem::path> file)
      : args_(std::move(args)), file_(std::move(file)) {}
  ~PatternArgs();
  PatternArgs(PatternArgs&& other) noexcept : args_(std::move(other.args_)), file_(std::move(other.file_)) {
    other.file_.reset();
  }
  PatternArgs& operator=(PatternArgs&& other) noexcept;
  PatternArgs(const PatternArgs&) = delete;
  PatternArgs& operator=(const PatternArgs&) = delete;
  const std::vector<std::string>& args() const { return args_; }
  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  std::vector<std::string> args_;
  std::optional<std::filesystem::path> file_;
};

GitResult<GrepResult> git_grep(const std::filesystem::path& root, const std::vector<std::string>& args,
                               const std::optional<std::string>& tree);
GitResult<GrepResult> git_grep_fixed(const std::filesystem::path& root, const std::vector<std::string>& patterns,
                                     const std::optional<std::string>& tree);
PatternArgs grep_pattern_args(const std::vector<std::string>& patterns);
GitResult<WordGrepResult> git_grep_words(const std::filesystem::path& root, const std::vector<std::string>& extra,
                                         const std::vector<std::string>& filters);
GitResult<WordGrepResult> git_grep_fixed_word(const std::filesystem::path& root, std::string_view word,
                                              const std::vector<std::string>& filters);
// The working tree's untracked files that no ignore rule hides, as git lists
// them (repository-relative), limited to the pathspecs when there are any.
GitResult<std::vector<std::string>> git_untracked_files(const std::filesystem::path& root,
                                                        const std::vector<std::string>& pathspecs = {});
// Parsers behind the grep and tree listings.
std::vector<GrepMatch> parse_grep_output(std::string_view out, const std::optional<std::string>& tree);
// One record of `ls-tree -r -z`, with or without `-l`: a blob's (a file's or
// a link's) mode, id, size when listed, and path; nothing for other records.
struct LsTreeRecord {
  std::string_view mode;
  std::string_view object_id;
  std::optional<std::uint64_t> size;
  std::string_view path;
  bool link() const { return mode == "120000"; }
};
std::optional<LsTreeRecord> parse_ls_tree_record(std::string_view record);
// A file's record of `ls-tree -r -z -l` (no link) as an entry below `root`.
std::optional<LsTreeEntry> next_ls_tree_entry(std::string_view record, const std::filesystem::path& root);

// ---------------------------------------------------------------------------
// Ignore files and withheld paths

// The withheld subset of the query paths (byte for byte as given). When the
// query cannot be evaluated, `failed` (if given) is set to true; the answer
// then withholds every path (or, with no ignore files, none).
std::unordered_set<std::string> check_ignored_paths(const std::filesystem::path& root,
                                                    const std::vector<std::string>& paths, bool git_listed,
                                                    bool* failed = nullptr);
std::unordered_set<std::string> ignored_path_set(const std::filesystem::path& root,
                                                 const std::vector<std::string>& paths);
// Both answers of one check: `listed` as check_ignored_paths with the
// git-listed flag gives it, `plain` as ignored_path_set gives it. The answer
// for a path does not depend on the other paths asked with it.
struct IgnoreAnswers {
  std::unordered_set<std::string> listed;
  std::unordered_set<std::string> plain;
  bool failed = false;
  // Set with `failed` when the check stopped at a cancel or deadline: what
  // it withholds is then unjudged, not found to be ignored.
  std::optional<GitError> interruption;
};
IgnoreAnswers check_ignored_paths_both(const std::filesystem::path& root, const std::vector<std::string>& paths);
// withheld_paths_among over an answer already at hand (`plain` of the paths).
std::vector<std::string> withheld_paths_in(const std::filesystem::path& root, const std::vector<std::string>& paths,
                                           const std::unordered_set<std::string>& plain);

// While one is alive on a thread, the ignore checks of that thread for `root`
// test the repository and read the program's ignore files once instead of
// once per check: a run sees one state of its ignore rules. `prime` does that
// work ahead, from any thread.
class IgnoreRulesScope {
 public:
  struct State;

  explicit IgnoreRulesScope(std::filesystem::path root);
  // The reading of the scope current on another thread, for work done there
  // for the same run (AsideTask carries it).
  explicit IgnoreRulesScope(std::shared_ptr<State> shared);
  static std::shared_ptr<State> current();
  ~IgnoreRulesScope();
  IgnoreRulesScope(const IgnoreRulesScope&) = delete;
  IgnoreRulesScope& operator=(const IgnoreRulesScope&) = delete;
  void prime() const;
  // The root has been found to be a repository by git itself (the run
  // resolved it), so the checks need not ask again.
  void root_is_repository() const;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<State> previous_;
};
// In input order: secret file names, ".git" components and ignored paths.
std::vector<std::string> withheld_paths_among(const std::filesystem::path& root,
                                              const std::vector<std::string>& paths);
// A new file "vornask-ignore-<pid>-<n>-<nanos>.tmp" in the temporary
// directory holding exactly `content`, mode 0600; nullopt on failure.
std::optional<std::filesystem::path> create_temp_file(std::string_view content);
std::vector<std::string> scratch_repo_args(const std::optional<std::filesystem::path>& scratch,
                                           const std::filesystem::path& root);
// The program's ignore lines of one file rebased to the repository root.
std::vector<std::string> rebase_ignore_patterns(std::string_view text, std::string_view base_dir);

// ---------------------------------------------------------------------------
// Small helpers shared by the git and source modules.
namespace detail {

// The current governor's child deadline and cancel flag, when one is current.
std::optional<CapturedLimits> current_governor_limits();
bool has_control_char(std::string_view text);
std::vector<std::string> split_nul_records(std::string_view text);
// Runs `body` on a detached native thread with a 2 MiB stack, one kept from
// earlier work of the kind when one waits; false when refused.
bool spawn_detached_thread(std::function<void()> body, ThreadKind kind = ThreadKind::Any);

template <class Lane>
inline constinit std::atomic<bool> release_busy{false};

// Whether a release of the lane is in flight. A child forked meanwhile has no
// such thread, so it starts with none.
template <class Lane>
std::atomic<bool>& release_lane() {
  [[maybe_unused]] static const bool registered =
      pthread_atfork(nullptr, nullptr, [] { release_busy<Lane>.store(false); }) == 0;
  return release_busy<Lane>;
}
// The base command without the directory option.
GitCommand git_base_command();
// Writes all bytes to a descriptor (retrying interrupted writes); false on
// any failure.
bool write_all(int fd, std::string_view data);

}  // namespace detail

// What a finished run leaves behind is hundreds of thousands of small blocks:
// `held` is freed on a thread of its own so that the caller does not wait for
// them. One release at a time per lane (a tag type), so a run's memory is
// given back before the next run's release begins. Where no thread can be
// started it is freed here.
template <class Lane, class T>
void release_aside(std::unique_ptr<T> held) {
  std::atomic<bool>& busy = detail::release_lane<Lane>();
  for (bool idle = false; !busy.compare_exchange_weak(idle, true); idle = false) busy.wait(true);
  T* raw = held.get();
  bool spawned = false;
  try {
    spawned = detail::spawn_detached_thread([raw, &busy] {
      delete raw;
      busy.store(false);
      busy.notify_all();
    });
  } catch (...) {
  }
  if (spawned) {
    held.release();
    return;
  }
  held.reset();
  busy.store(false);
  busy.notify_all();
}

// Waits until the lane's release in flight, if any, has ended.
template <class Lane>
void wait_for_release() {
  std::atomic<bool>& busy = detail::release_lane<Lane>();
  while (busy.load()) busy.wait(true);
}

}  // namespace vornask
