/*
 * Reads files and looks up blob ids by repository-relative path. Each of these calls first runs
 * the path through one purely textual check, then joins it to the root and hands it to the
 * snapshot or tree reader. The text form is the byte form plus a UTF-8 test.
 */
#include "bindings/repo_text.hpp"

#include "base/text.hpp"
#include "base/tree_file.hpp"

namespace vornask {

namespace {

// Paths come from repository content and the run's listings; one that would
// reach outside the root is never read.
bool stays_in_repository(std::string_view rel) {
  // An absolute path has to go because joining it with operator/ would replace the root, and a NUL
  // because system calls would end the path there.
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t slash = rel.find('/', start);
    std::string_view part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Whole components are compared, so "a..b" passes, while "a/../b" is refused although it would
    // stay inside.
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> read_repo_bytes(const SnapshotHandle& snapshot, const std::filesystem::path& root,
                                           std::string_view rel) {
  if (!stays_in_repository(rel)) return std::nullopt;
  return read_snapshot_file(snapshot, root, root / std::filesystem::path(std::string(rel)));
}

std::optional<std::string> read_repo_bytes_quietly(const SnapshotHandle& snapshot, const std::filesystem::path& root,
                                                   std::string_view rel) {
  if (!stays_in_repository(rel)) return std::nullopt;
  const std::filesystem::path full = root / std::filesystem::path(std::string(rel));
  // With a snapshot its answer is final; the plain tree read below serves only runs without one.
  if (snapshot) return read_unchanged_snapshot_file(snapshot, full);
  TreeFileText read = read_tree_file(root.native(), full.native());
  if (!read.ok()) return std::nullopt;
  return std::move(read.bytes);
}

std::optional<std::string> read_repo_text(const SnapshotHandle& snapshot, const std::filesystem::path& root,
                                          std::string_view rel) {
  auto bytes = read_repo_bytes(snapshot, root, rel);
  // Invalid UTF-8 gives nothing at all, with no lossy conversion.
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> repo_blob_id(const SnapshotHandle& snapshot, const std::filesystem::path& root,
                                        std::string_view rel) {
  if (!snapshot || !stays_in_repository(rel)) return std::nullopt;
  return snapshot_blob_id(snapshot, root / std::filesystem::path(std::string(rel)));
}

std::string_view repo_dir_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

}  // namespace vornask
