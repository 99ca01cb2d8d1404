#include "impact/file_texts.hpp"

#include <filesystem>
#include <system_error>

#include "base/text.hpp"
#include "git/source.hpp"
#include "pipeline/pipeline.hpp"
#include "run/resource.hpp"

namespace vornask {

namespace fs = std::filesystem;

namespace {

// Whether the snapshot holds the path at all, asked only after a read gave
// nothing: a tree entry for a git snapshot, anything but "not found" on disk.
bool snapshot_holds(const SnapshotHandle& snapshot, const fs::path& root, const fs::path& full, std::string_view rel) {
  if (!snapshot) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(full, ec);
    if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
    return fs::exists(st) && !fs::is_directory(st);
  }
  // When git cannot tell, the file is taken to exist: skipping it is safe,
  // reading it as empty is not.
  if (!validate_rev_arg(snapshot->revision())) return true;
  auto listed = run_git(root, {"ls-tree", "--name-only", "--end-of-options", snapshot->revision(), "--",
                               ":(literal)" + std::string(rel)});
  return !listed || !listed->empty();
}

}  // namespace

FileText read_run_file_text(const PreparedRun& run, ResourceGovernor& governor, std::string_view rel_path) {
  const SnapshotHandle snapshot = current_source_snapshot(governor);
  const fs::path full = run.root / fs::path(std::string(rel_path));
  auto bytes = read_snapshot_file(snapshot, full);
  FileText out;
  if (!bytes) {
    if (!snapshot_holds(snapshot, run.root, full, rel_path)) return out;
    record_file_degradation(governor, LimitReason::ReadFailed, rel_path);
    out.state = FileText::State::Unreadable;
    return out;
  }
  if (!is_valid_utf8(*bytes)) {
    record_file_degradation(governor, LimitReason::NonUtf8Content, rel_path);
    out.state = FileText::State::NotUtf8;
    return out;
  }
  out.state = FileText::State::Text;
  out.text = std::move(*bytes);
  return out;
}

}  // namespace vornask
