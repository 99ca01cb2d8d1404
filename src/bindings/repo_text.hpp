// The one road by which the binding models read repository files: through
// the run's snapshot, by a repository-relative path that cannot leave the
// repository (absolute paths and ".." components are refused).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/source.hpp"

namespace vornask {

// The file's bytes when it exists in the snapshot.
std::optional<std::string> read_repo_bytes(const SnapshotHandle& snapshot, const std::filesystem::path& root,
                                           std::string_view rel);
// read_repo_bytes' bytes when they can be had without a word to the run: the
// working tree's copy of the snapshot's very blob, or with no snapshot the
// working tree's file. Nothing, and nothing recorded, otherwise; a caller
// that still needs the file reads it as above to have the reason recorded.
std::optional<std::string> read_repo_bytes_quietly(const SnapshotHandle& snapshot, const std::filesystem::path& root,
                                                   std::string_view rel);
// The file's text when it exists in the snapshot and is valid UTF-8.
std::optional<std::string> read_repo_text(const SnapshotHandle& snapshot, const std::filesystem::path& root,
                                          std::string_view rel);

// The id of the blob read_repo_bytes reads the file from, when it reads
// one of the snapshot's blobs (see snapshot_blob_id).
std::optional<std::string> repo_blob_id(const SnapshotHandle& snapshot, const std::filesystem::path& root,
                                        std::string_view rel);

// The directory part of a repository path: the text before its last "/",
// or the empty text (the root) when it has none.
std::string_view repo_dir_of(std::string_view path);

}  // namespace vornask
