// The hook keeps nothing in memory between calls: what it must remember (a
// review shown, attempts made, the repository before a landing command) lives
// in small files in the "seen" subdirectory of a per-user cache directory.
// Every operation is silent: a file that cannot be written is simply absent
// later, and the hook then behaves as if the event had not happened.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornask {

// How long a state file counts, and a review marker written without a
// session (by a manual impact run).
inline constexpr std::uint64_t STATE_FILE_MAX_AGE_SECS = 86400;
inline constexpr std::uint64_t SESSIONLESS_MARKER_MAX_AGE_SECS = 900;
// A before snapshot serves one tool call, which the host ends within ten
// minutes.
inline constexpr std::uint64_t STATE_BEFORE_MAX_AGE_SECS = 900;

// A review marker's content: the text and whether the analysis was partial.
struct HookMarker {
  std::string text;
  bool partial = false;
  bool operator==(const HookMarker&) const = default;
};

// The cache directory, resolved afresh on every call: VORNASK_CACHE_DIR, else
// XDG_CACHE_HOME, else HOME/.cache (each only when set to an absolute path),
// joined with "vornask"; when that cannot be written, a private directory
// "vornask-<user>" in the temporary directory (mode 0700, used only while it
// is a real directory of the effective user that nobody else may write);
// else none.
std::optional<std::filesystem::path> hook_cache_dir();
// Creates the directory with its parents and a probe file in it, then
// removes the probe.
bool probe_dir_writable(const std::filesystem::path& dir);
// The cache directory joined with "seen" and the name; none without a cache
// directory or for a name that is not a plain file name.
std::optional<std::filesystem::path> hook_state_path(std::string_view name);

// The most each kind of state file holds when the hook wrote it: a review
// or symbol marker (a report's first line, one symbol's fitted report), an
// attempt counter, a before snapshot (every remote-tracking ref of the
// repositories a command touches) and what a transcript taught. A larger
// file was put there by something else and reads as absent, before a byte
// of it is held.
inline constexpr std::size_t STATE_MARKER_MAX_BYTES = 1048576;
inline constexpr std::size_t STATE_COUNTER_MAX_BYTES = 64;
inline constexpr std::size_t STATE_BEFORE_MAX_BYTES = 16777216;
inline constexpr std::size_t STATE_TRANSCRIPT_MAX_BYTES = 4194304;

// State files and their directory are the effective user's own: "seen" is
// created with mode 0700 and reached without following a link, a "seen"
// that the group or others may write is closed to them, and a file that is
// a link, not a regular file or somebody else's counts as absent.

// A regular file of the user whose modification time lies in the past and
// less than `max_age_secs` whole seconds ago.
bool state_file_is_fresh(std::string_view name, std::uint64_t max_age_secs);
// The content of a fresh state file; none when it is stale, missing, cannot
// be read, holds more than `max_bytes` or is not UTF-8.
std::optional<std::string> read_state_file(std::string_view name, std::uint64_t max_age_secs,
                                           std::size_t max_bytes);
// Replaces the content whole through a temporary file of this writer and a
// rename, so readers see the old or the new content.
void write_state_file(std::string_view name, std::string_view bytes);
void remove_state_file(std::string_view name);
// Removes each of the names through one opening of the state directory.
void remove_state_files(const std::vector<std::string>& names);

// One file of the state directory as the sweep sees it.
struct StateFileEntry {
  std::string name;
  std::chrono::system_clock::time_point mtime;
};
// The regular files of the user in the state directory, in no order.
std::vector<StateFileEntry> list_state_files();
// How many state files this process has written so far.
std::uint64_t state_file_writes();

// "partial:" + content when partial, else the content.
void write_hook_marker(std::string_view name, std::string_view content, bool partial);
std::optional<HookMarker> read_hook_marker(std::string_view name, std::uint64_t max_age_secs);
// The attempt count of a counter file; 0 when absent, stale or not a number.
std::uint32_t read_attempt_count(std::string_view name);

// Keeps "-", digits and ASCII letters, at most 64 of them.
std::string sanitize_session_id(std::string_view session);
// The name with "." and the sanitised session appended when that is not empty.
std::string marker_name(std::string_view name, const std::optional<std::string>& session);
// The name of a change's marker written by a hook event: marker_name, and
// for an event that names no session the suffix "._", which no session's
// suffix can be. A manual run's marker, which every session accepts, has
// no suffix: an event without session must not write one that passes for it.
std::string event_marker_name(std::string_view name, const std::optional<std::string>& session);
// "before-" + 16 hex digits of FNV-1a-64 over the key and one 0 byte, then
// the session suffix.
std::string before_marker_name(std::string_view key, const std::optional<std::string>& session);

}  // namespace vornask
