#include "hook/state_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "base/types.hpp"
#include "config/effective_config.hpp"
#include "git/git.hpp"

namespace vornask {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PARTIAL_PREFIX = "partial:";

// Per-process counter that makes every probe and temporary name unique, so
// two threads of one process never share one.
std::atomic<std::uint64_t> g_unique{0};
std::atomic<std::uint64_t> g_state_writes{0};

std::string unique_suffix() {
  return std::to_string(::getpid()) + "-" + std::to_string(g_unique.fetch_add(1, std::memory_order_relaxed));
}

// A path variable that names an absolute directory; an empty or relative
// value counts as unset, so state never lands in the agent's working tree.
std::optional<fs::path> absolute_env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || *v != '/') return std::nullopt;
  return fs::path(v);
}

bool create_probe_file(const fs::path& dir) {
  fs::path probe = dir / (".probe-" + unique_suffix());
  // Opened without blocking: a FIFO planted under the probe's name must not
  // hold the call, and it proves nothing about the directory.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return ::unlink(probe.c_str()) == 0 && regular;
}

// The fallback lives in a shared directory under a name anybody can guess:
// it is used only while it is a real directory of the effective user that
// neither group nor others may write, so nobody else can plant state in it.
bool private_dir_usable(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return create_probe_file(dir);
}

std::optional<fs::path> resolve_cache_dir() {
  std::optional<fs::path> base = absolute_env_path("VORNASK_CACHE_DIR");
  if (!base) base = absolute_env_path("XDG_CACHE_HOME");
  if (!base) {
    if (auto home = absolute_env_path("HOME")) base = *home / ".cache";
  }
  if (base) {
    fs::path candidate = *base / "vornask";
    if (probe_dir_writable(candidate)) return candidate;
  }
  std::string user;
  if (const char* u = std::getenv("USER"); u && is_valid_utf8(u)) user = u;
  // A user name must not lead the fallback anywhere but one entry of the
  // temporary directory.
  if (user.find('/') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec || tmp.empty()) return std::nullopt;
  fs::path fallback = tmp / ("vornask-" + user);
  if (private_dir_usable(fallback)) return fallback;
  return std::nullopt;
}

bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A state file or folder of the effective user, in the one form the hook
// creates it: anybody else's, or one reached through a link, was planted.
bool owned_by_us(const struct stat& st) { return st.st_uid == ::geteuid(); }

// The state directory, held open: every state file is reached by name from
// it, so a link planted as "seen" or as a file is never followed and the
// directory that was checked is the one written to. Nobody but the user may
// write in it; one that the group or others may write (an older umask made
// it so) is closed to them first, since the files in it are owner-checked.
UniqueFd open_seen_dir(bool create) {
  auto dir = resolve_cache_dir();
  if (!dir) return UniqueFd();
  UniqueFd cache(::open(dir->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cache.valid()) return UniqueFd();
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd seen(::openat(cache.get(), "seen", flags));
  if (!seen.valid() && errno == ENOENT && create) {
    if (::mkdirat(cache.get(), "seen", 0700) != 0 && errno != EEXIST) return UniqueFd();
    seen = UniqueFd(::openat(cache.get(), "seen", flags));
  }
  if (!seen.valid()) return UniqueFd();
  struct stat st {};
  if (::fstat(seen.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !owned_by_us(st)) return UniqueFd();
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(seen.get(), st.st_mode & 0700) != 0) return UniqueFd();
  return seen;
}

std::chrono::system_clock::time_point stat_mtime(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool fresh_stat(const struct stat& st, std::uint64_t max_age_secs) {
  if (!S_ISREG(st.st_mode) || !owned_by_us(st)) return false;
  auto mtime = stat_mtime(st);
  auto now = std::chrono::system_clock::now();
  if (mtime > now) return false;
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count();
  return static_cast<std::uint64_t>(elapsed) < max_age_secs;
}

// At most `max_bytes` from the file, or none when it holds more: the file is
// then not one the hook wrote, and reading it whole could cost any amount.
std::optional<std::string> read_bounded(int fd, std::size_t max_bytes) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool probe_dir_writable(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  return create_probe_file(dir);
}

std::optional<fs::path> hook_cache_dir() {
  return resolve_cache_dir();
}

std::optional<fs::path> hook_state_path(std::string_view name) {
  if (!plain_file_name(name)) return std::nullopt;
  auto dir = resolve_cache_dir();
  if (!dir) return std::nullopt;
  return *dir / "seen" / std::string(name);
}

bool state_file_is_fresh(std::string_view name, std::uint64_t max_age_secs) {
  if (!plain_file_name(name)) return false;
  UniqueFd seen = open_seen_dir(false);
  if (!seen.valid()) return false;
  struct stat st {};
  const std::string file(name);
  return ::fstatat(seen.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && fresh_stat(st, max_age_secs);
}

std::optional<std::string> read_state_file(std::string_view name, std::uint64_t max_age_secs,
                                           std::size_t max_bytes) {
  if (!plain_file_name(name)) return std::nullopt;
  UniqueFd seen = open_seen_dir(false);
  if (!seen.valid()) return std::nullopt;
  const std::string file(name);
  // Never blocks on anything that is not a regular file, and the checks
  // below are made on the file that was opened.
  UniqueFd fd(::openat(seen.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !fresh_stat(st, max_age_secs)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
  std::optional<std::string> content = read_bounded(fd.get(), max_bytes);
  // Content that cannot be read as text counts as no state at all: a marker
  // read as empty would claim that the change reaches nothing.
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  return content;
}

void write_state_file(std::string_view name, std::string_view bytes) {
  if (!plain_file_name(name)) return;
  UniqueFd seen = open_seen_dir(true);
  if (!seen.valid()) return;
  const std::string file(name);
  const std::string tmp = file + ".tmp" + unique_suffix();
  int fd = ::openat(seen.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = detail::write_all(fd, bytes);
  if (::close(fd) != 0) ok = false;
  if (!ok || ::renameat(seen.get(), tmp.c_str(), seen.get(), file.c_str()) != 0) {
    ::unlinkat(seen.get(), tmp.c_str(), 0);
    return;
  }
  g_state_writes.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t state_file_writes() { return g_state_writes.load(std::memory_order_relaxed); }

std::vector<StateFileEntry> list_state_files() {
  std::vector<StateFileEntry> out;
  UniqueFd seen = open_seen_dir(false);
  if (!seen.valid()) return out;
  // The listing reads its own descriptor of the folder that was checked.
  const int fd = ::openat(seen.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return out;
  }
  while (const struct dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (!plain_file_name(name)) continue;
    struct stat st {};
    if (::fstatat(seen.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || !owned_by_us(st))
      continue;
    out.push_back({std::string(name), stat_mtime(st)});
  }
  ::closedir(dir);
  return out;
}

void remove_state_file(std::string_view name) {
  if (!plain_file_name(name)) return;
  UniqueFd seen = open_seen_dir(false);
  if (!seen.valid()) return;
  const std::string file(name);
  ::unlinkat(seen.get(), file.c_str(), 0);
}

void remove_state_files(const std::vector<std::string>& names) {
  UniqueFd seen = open_seen_dir(false);
  if (!seen.valid()) return;
  for (const std::string& name : names)
    if (plain_file_name(name)) ::unlinkat(seen.get(), name.c_str(), 0);
}

void write_hook_marker(std::string_view name, std::string_view content, bool partial) {
  if (!partial) {
    write_state_file(name, content);
    return;
  }
  std::string text(PARTIAL_PREFIX);
  text += content;
  write_state_file(name, text);
}

std::optional<HookMarker> read_hook_marker(std::string_view name, std::uint64_t max_age_secs) {
  std::optional<std::string> content = read_state_file(name, max_age_secs, STATE_MARKER_MAX_BYTES);
  if (!content) return std::nullopt;
  if (content->starts_with(PARTIAL_PREFIX)) return HookMarker{content->substr(PARTIAL_PREFIX.size()), true};
  return HookMarker{std::move(*content), false};
}

std::uint32_t read_attempt_count(std::string_view name) {
  std::optional<std::string> content = read_state_file(name, STATE_FILE_MAX_AGE_SECS, STATE_COUNTER_MAX_BYTES);
  if (!content) return 0;
  std::optional<std::uint64_t> n = parse_unsigned_decimal(trim_unicode_white_space(*content));
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(*n);
}

std::string sanitize_session_id(std::string_view session) {
  std::string out;
  for (char c : session) {
    if (out.size() == 64) break;
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out += c;
  }
  return out;
}

std::string marker_name(std::string_view name, const std::optional<std::string>& session) {
  std::string suffix = session ? sanitize_session_id(*session) : std::string();
  std::string out(name);
  if (!suffix.empty()) out += "." + suffix;
  return out;
}

std::string event_marker_name(std::string_view name, const std::optional<std::string>& session) {
  std::string out = marker_name(name, session);
  if (out.size() == name.size()) out += "._";
  return out;
}

std::string before_marker_name(std::string_view key, const std::optional<std::string>& session) {
  return marker_name("before-" + Fnv1a64().update(key).update_byte(0).hex(), session);
}

}  // namespace vornask
