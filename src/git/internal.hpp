// Small helpers shared by the git layer's own sources. Not an interface:
// the layers above use git.hpp and source.hpp.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/paths.hpp"
#include "base/regex.hpp"
#include "git/git.hpp"
#include "git/source.hpp"

namespace vornask::detail {

// A thread that writes to a child's pipe blocks SIGPIPE for itself, so that a
// child that died comes back as a failed write instead of a signal that ends
// the process; after a failed write it drops the signal left pending.
void block_pipe_signal_on_this_thread() noexcept;
void drop_pending_pipe_signal() noexcept;

// A revision's tree listed with sizes as `ls-tree -l` gives them: listed
// without, its blobs then sized by batch checks side by side, at most
// `max_parts`, each of `blobs_per_part` blobs or more. Nothing when any step
// fails, so the caller can ask the one listing for its answer or failure.
std::optional<SnapshotTree> list_tree_sized_in_parts(const std::filesystem::path& root, const std::string& revision,
                                                     std::size_t max_parts, std::size_t blobs_per_part);

// How long one wait sleeps before it looks at the cancel flag and deadline again.
inline constexpr auto kPollSlice = std::chrono::milliseconds(100);

// now + seconds, saturating far in the future instead of overflowing.
inline GitClock::time_point add_seconds(GitClock::time_point now, std::uint64_t secs) {
  using namespace std::chrono;
  constexpr std::uint64_t kMaxSecs = 100ULL * 365 * 24 * 3600;  // a century is "never" for a git wait
  return now + seconds(static_cast<std::int64_t>(std::min(secs, kMaxSecs)));
}

// The system's temporary directory as the environment names it; a broken
// TMPDIR makes the callers fail (closed) rather than write elsewhere.
inline std::filesystem::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? std::filesystem::path(t) : std::filesystem::path("/tmp");
}

inline std::error_code errno_code(int e) { return {e, std::generic_category()}; }

inline std::string io_text(const std::error_code& ec) {
  // The operating system's own text with its code, as errors usually print.
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// A wait that stopped at the deadline or on cancellation, not a git failure.
inline bool is_interrupt(const GitError& e) {
  return e.kind() == GitError::Kind::Timeout || e.kind() == GitError::Kind::Cancelled;
}

inline bool is_control_cp(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

inline bool all_hex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The shape of a revision range argument as the diff command accepts it.
inline const Regex& range_arg_re() {
  static const Regex re(
      R"(^[a-zA-Z0-9_.^~/@{}#+%,=][a-zA-Z0-9_.^~/@{}#+%,=\-]*(\.\.\.?([a-zA-Z0-9_.^~/@{}#+%,=][a-zA-Z0-9_.^~/@{}#+%,=\-]*)?)?$)");
  return re;
}

// Whether a trimmed range text has the shape the diff command accepts: one
// revision or two joined by ".." or "...", none of them read as an option.
bool is_range_arg(std::string_view t);

// run_git with standard output as the bytes git wrote: for listings of
// names, which need not be UTF-8.
GitResult<std::string> run_git_bytes(const std::filesystem::path& root, const std::vector<std::string>& args);
// run_git_bytes for a command that compares the working tree with the index.
GitResult<std::string> run_git_bytes_on_work_tree(const std::filesystem::path& root,
                                                  const std::vector<std::string>& args);

// run_git_lines for a listing of the working tree that reads the index as it
// is, such as its untracked files: asked once while a WorkTreeIndexScope
// lives, as the commands that compare the working tree with the index are.
GitResult<std::vector<std::string>> run_git_lines_listing_work_tree(const std::filesystem::path& root,
                                                                    const std::vector<std::string>& args);

// A copy of a repository's index in a private folder of the temporary
// directory, which goes with it. `file` does not exist when the repository
// has no index yet.
struct PrivateIndex {
  std::filesystem::path folder;
  std::filesystem::path file;
  PrivateIndex() = default;
  PrivateIndex(const PrivateIndex&) = delete;
  PrivateIndex& operator=(const PrivateIndex&) = delete;
  ~PrivateIndex();
};

// Copies an index file, its times kept: git takes an entry whose time is not
// older than the index's as possibly changed, so a copy with a later time
// would call clean a file written again in the instant it was staged. 0 or
// the errno of the failure (ENOENT: there is no index).
int copy_index_keeping_times(const std::filesystem::path& index, const std::filesystem::path& to);

// The private index the commands of the calling thread that compare the
// working tree at `root` with its index read: the current scope's, made
// when its first such command asks, or one for the caller alone.
GitResult<std::shared_ptr<const PrivateIndex>> work_tree_index(const std::filesystem::path& root);

// The answer of one question about the working tree, asked of git by `ask`
// once while the current WorkTreeIndexScope lives: a later or concurrent
// asker of the same `key` gets the first successful answer, and one that
// failed is asked again. Without a scope, `ask` runs.
GitResult<std::string> work_tree_answer(std::string key, const std::function<GitResult<std::string>()>& ask);

// The note a failure about a missing revision carries in a shallow clone,
// where the revision may simply not have been fetched; empty otherwise.
std::string shallow_clone_hint(const std::filesystem::path& root);

// Lines split at LF with a CR before the LF removed; no empty line after a final LF.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

inline std::optional<std::uint32_t> parse_u32(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

inline std::string join_root(const std::filesystem::path& root, std::string_view rel) {
  return root_joined_text(rel, root.native());
}

inline std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace vornask::detail
