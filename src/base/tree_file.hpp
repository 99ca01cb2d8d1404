// Reading files of a working tree the way git sees them. A symbolic link is a
// file whose content is its target text; nothing is ever read through one,
// no directory reached through one is entered, and only regular files are
// opened for reading, so a FIFO, socket or device in the tree is skipped
// instead of blocking the run. Every read of a working-tree file goes here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vornask {

enum class TreeFileStatus : std::uint8_t {
  Ok,          // a regular file or a symbolic link
  Missing,     // absent, a directory, or behind a symbolic link or non-directory
  NotRegular,  // a FIFO, socket or device: never opened
  Outside,     // the path does not lie under the root
  TooLarge,    // more bytes than the cap
  Failed,      // could not be opened or read
};

struct TreeFileInfo {
  TreeFileStatus status = TreeFileStatus::Missing;
  bool symlink = false;
  std::uint64_t size = 0;  // bytes of the content (a link's target text)
};

struct TreeFileText {
  TreeFileStatus status = TreeFileStatus::Missing;
  bool symlink = false;
  std::string bytes;  // the whole content when status is Ok
  bool ok() const { return status == TreeFileStatus::Ok; }
};

// `path` is relative to `root`, or a full path under it (compared by
// components against `root` as given and against its resolved form). The
// root itself is trusted; below it every component is taken as it is on
// the disk, never followed.
TreeFileInfo stat_tree_file(std::string_view root, std::string_view path);
// True when `path` is a directory reached without passing a link (the root
// itself included).
bool is_tree_directory(std::string_view root, std::string_view path);
// True when a directory on the way to `path` is a symbolic link (or not a
// directory): git lists nothing there. A path that does not exist crosses
// nothing.
bool tree_path_crosses_link(std::string_view root, std::string_view path);
// The whole content, or TooLarge when it holds more than `cap` bytes.
TreeFileText read_tree_file(std::string_view root, std::string_view path, std::optional<std::uint64_t> cap = {});
// At most the first `n` bytes of the content.
TreeFileText read_tree_file_head(std::string_view root, std::string_view path, std::size_t n);
// Hands the content to `sink` chunk by chunk, in order; a false answer stops
// the read (the status stays Ok). For files too large to hold whole.
TreeFileInfo scan_tree_file(std::string_view root, std::string_view path,
                            const std::function<bool(std::string_view)>& sink);

}  // namespace vornask
