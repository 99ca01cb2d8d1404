/*
 * Resolves a path below a root one component at a time, then reports on or reads the entry it ends
 * at. Each parent directory is opened relative to the one before it, and the last name is looked
 * up without being followed, so a link is seen as a link. Later steps work from the held parent
 * descriptor and that name instead of walking the path again. A link yields its target text; a
 * regular file has its type checked once more on the opened descriptor before its bytes are read.
 * Failures travel as TreeFileStatus values made from errno right after the failing call.
 */
#include "base/tree_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/paths.hpp"

namespace vornask {
namespace {

TreeFileStatus status_of_errno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:  // a symbolic link where a directory was needed
    case EISDIR:
    // A name too long for the file system cannot exist there, so it counts as absent rather than
    // as an error.
    case ENAMETOOLONG: return TreeFileStatus::Missing;
    default: return TreeFileStatus::Failed;
  }
}

// The components of `path` below `root`, or nothing when it is not under it
// or climbs out with "..".
std::optional<std::vector<std::string>> components_below(std::string_view root, std::string_view path) {
  std::optional<std::string> rel;
  if (!path.starts_with('/')) {
    rel = std::string(path);
  } else {
    rel = path_relative_to(path, root);
    // realpath runs only when the plain comparison fails. With a root /a that links to /b, the
    // path /b/x/y lies under the root only in its resolved form, and gives x and y.
    if (!rel && !root.empty()) {
      // The caller may hold the root in another spelling than the path's.
      std::unique_ptr<char, decltype(&std::free)> real(::realpath(std::string(root).c_str(), nullptr), &std::free);
      if (real) rel = path_relative_to(path, real.get());
    }
  }
  if (!rel) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view c : path_components(*rel)) {
    if (c == ".") continue;
    // A ".." refuses the whole path without working out whether it would stay below the root: the
    // callers open the components one by one and need plain names.
    if (c == ".." || c == "/") return std::nullopt;
    out.emplace_back(c);
  }
  return out;
}

// An opened entry: the parent directory's descriptor and the entry's status
// read without following it.
struct Entry {
  TreeFileStatus status = TreeFileStatus::Missing;
  // Set once the entry's status was read, even for a directory, whose status is Missing;
  // is_tree_directory tells a directory from an absent entry by it.
  UniqueFd dir;
  std::string name;
  struct stat st{};
};

Entry find_entry(std::string_view root, std::string_view path) {
  Entry e;
  // The system calls take C strings, so a path holding a NUL would be cut there and name another
  // entry. It stays Missing.
  if (path.find('\0') != std::string_view::npos) return e;
  auto comps = components_below(root, path);
  if (!comps) {
    e.status = TreeFileStatus::Outside;
    return e;
  }
  if (comps->empty()) return e;  // the root itself: a directory
  std::string root_text = root.empty() ? std::string(".") : std::string(root);
  // O_PATH is enough because the descriptor only anchors the openat and fstatat calls. There is no
  // O_NOFOLLOW here: the root may itself be a link.
  UniqueFd dir(::open(root_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    e.status = status_of_errno(errno);
    return e;
  }
  // Stops before the last component: for a/b/c it opens a, then b inside a, and c is left as the
  // name to look up.
  for (std::size_t i = 0; i + 1 < comps->size(); ++i) {
    UniqueFd next(::openat(dir.get(), (*comps)[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      e.status = status_of_errno(errno);
      return e;
    }
    dir = std::move(next);
  }
  e.name = comps->back();
  if (::fstatat(dir.get(), e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
    e.status = status_of_errno(errno);
    return e;
  }
  e.dir = std::move(dir);
  if (S_ISLNK(e.st.st_mode) || S_ISREG(e.st.st_mode)) e.status = TreeFileStatus::Ok;
  else if (S_ISDIR(e.st.st_mode)) e.status = TreeFileStatus::Missing;
  else e.status = TreeFileStatus::NotRegular;
  return e;
}

// The target text of the link `e` names, as git stores it.
std::optional<std::string> link_text(const Entry& e) {
  // readlinkat cuts a long target without an error, so the buffer has one byte to spare. A 10-byte
  // target gets 11 bytes, and a result of 10 proves it whole. Some file systems report size 0 for
  // a link, hence the 256.
  std::size_t want = e.st.st_size > 0 ? static_cast<std::size_t>(e.st.st_size) + 1 : 256;
  // The doubling is bounded: from 256 bytes the eighth and last attempt uses 32768.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string buf(want, '\0');
    ssize_t n = ::readlinkat(e.dir.get(), e.name.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    want *= 2;  // the link changed under us and grew
  }
  return std::nullopt;
}

// Opens the regular file `e` names without following a link swapped in
// since it was looked at, and without blocking on a FIFO swapped in.
UniqueFd open_regular(const Entry& e, TreeFileStatus& status) {
  // A link at this name makes the open fail with ELOOP, which becomes Missing. O_NOCTTY keeps a
  // terminal device from becoming the controlling terminal.
  UniqueFd fd(::openat(e.dir.get(), e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    status = status_of_errno(errno);
    return fd;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    status = TreeFileStatus::Failed;
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode)) {
    status = S_ISDIR(st.st_mode) ? TreeFileStatus::Missing : TreeFileStatus::NotRegular;
    return UniqueFd();
  }
  status = TreeFileStatus::Ok;
  return fd;
}

// Feeds the file's bytes to `sink` until the end, an error or a false answer.
bool read_chunks(int fd, const std::function<bool(std::string_view)>& sink) {
  // Left uninitialised: read() fills what it returns, and zeroing 64 KiB per
  // file cost more than reading most source files.
  constexpr std::size_t kChunk = 65536;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  while (true) {
    // A read may return less than a full chunk, and the next one overwrites the buffer, so the
    // sink must copy what it wants to keep.
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // A sink that stops early still counts as success; false is kept for read errors.
    if (!sink(std::string_view(buf.get(), static_cast<std::size_t>(n)))) return true;
  }
}

// Reads at most `limit` bytes of the content into `out.bytes`; `limit` + 1
// when a cap is to be checked.
void read_into(std::string_view root, std::string_view path, std::uint64_t limit, TreeFileText& out) {
  Entry e = find_entry(root, path);
  out.status = e.status;
  if (e.status != TreeFileStatus::Ok) return;
  if (S_ISLNK(e.st.st_mode)) {
    out.symlink = true;
    auto text = link_text(e);
    if (!text) {
      out.status = TreeFileStatus::Failed;
      return;
    }
    // Cut at the same limit as a file, so one size check in read_tree_file serves both.
    if (text->size() > limit) text->resize(static_cast<std::size_t>(limit));
    out.bytes = std::move(*text);
    return;
  }
  UniqueFd fd = open_regular(e, out.status);
  if (!fd.valid()) return;
  struct stat st{};
  // The size is only a hint for the reservation: a file that grows meanwhile is still read up to
  // the limit.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
    out.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit)));
  bool read_ok = read_chunks(fd.get(), [&](std::string_view chunk) {
    // Cannot wrap below zero, since the read stops as soon as the limit is reached. With a limit
    // of 0 the first chunk adds nothing and ends the read.
    std::uint64_t room = limit - out.bytes.size();
    out.bytes.append(chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, chunk.size()))));
    return out.bytes.size() < limit;
  });
  if (!read_ok) {
    out.status = TreeFileStatus::Failed;
    out.bytes.clear();
  }
}

}  // namespace

TreeFileInfo stat_tree_file(std::string_view root, std::string_view path) {
  Entry e = find_entry(root, path);
  TreeFileInfo info;
  info.status = e.status;
  if (e.status != TreeFileStatus::Ok) return info;
  info.symlink = S_ISLNK(e.st.st_mode);
  info.size = e.st.st_size > 0 ? static_cast<std::uint64_t>(e.st.st_size) : 0;
  return info;
}

bool tree_path_crosses_link(std::string_view root, std::string_view path) {
  auto comps = components_below(root, path);
  if (!comps || comps->size() < 2) return false;
  std::string root_text = root.empty() ? std::string(".") : std::string(root);
  UniqueFd dir(::open(root_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return false;
  for (std::size_t i = 0; i + 1 < comps->size(); ++i) {
    UniqueFd next(::openat(dir.get(), (*comps)[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Depending on the flags, a link in the way fails with ELOOP or ENOTDIR. Other errors, such as
    // ENOENT for an absent directory, give false.
    if (!next.valid()) return errno == ELOOP || errno == ENOTDIR;
    dir = std::move(next);
  }
  return false;
}

bool is_tree_directory(std::string_view root, std::string_view path) {
  auto comps = components_below(root, path);
  if (!comps) return false;
  // The root needs its own answer, because find_entry returns no descriptor for it. The disk is
  // not consulted.
  if (comps->empty()) return true;
  Entry e = find_entry(root, path);
  return e.dir.valid() && S_ISDIR(e.st.st_mode);
}

TreeFileText read_tree_file(std::string_view root, std::string_view path, std::optional<std::uint64_t> cap) {
  TreeFileText out;
  // One byte past the cap is enough to notice an excess: with a cap of 4096, a file of 4096 bytes
  // stays Ok and a 4097th byte makes it TooLarge. A cap of the largest value would wrap to 0, so
  // it is left as no limit.
  std::uint64_t limit = cap && *cap < std::numeric_limits<std::uint64_t>::max() ? *cap + 1
                                                                                : std::numeric_limits<std::uint64_t>::max();
  read_into(root, path, limit, out);
  if (out.ok() && cap && out.bytes.size() > *cap) {
    out.status = TreeFileStatus::TooLarge;
    out.bytes.clear();
  }
  return out;
}

TreeFileText read_tree_file_head(std::string_view root, std::string_view path, std::size_t n) {
  TreeFileText out;
  // The limit is n itself, so a longer file is cut and stays Ok. The cut may fall inside a UTF-8
  // sequence.
  read_into(root, path, n, out);
  return out;
}

TreeFileInfo scan_tree_file(std::string_view root, std::string_view path,
                            const std::function<bool(std::string_view)>& sink) {
  Entry e = find_entry(root, path);
  TreeFileInfo info;
  info.status = e.status;
  if (e.status != TreeFileStatus::Ok) return info;
  if (S_ISLNK(e.st.st_mode)) {
    info.symlink = true;
    auto text = link_text(e);
    if (!text) {
      info.status = TreeFileStatus::Failed;
      return info;
    }
    info.size = text->size();
    // An empty target makes no call, just as an empty regular file makes none.
    if (!text->empty()) sink(*text);
    return info;
  }
  UniqueFd fd = open_regular(e, info.status);
  if (!fd.valid()) return info;
  bool ok = read_chunks(fd.get(), [&](std::string_view chunk) {
    // Counts the bytes handed over, the refused chunk included, so after an early stop it is less
    // than the file's size if more was left to read.
    info.size += chunk.size();
    return sink(chunk);
  });
  // Chunks delivered before the error are not taken back, so a caller must check the status before
  // using what its sink gathered.
  if (!ok) info.status = TreeFileStatus::Failed;
  return info;
}

}  // namespace vornask
