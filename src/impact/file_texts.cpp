#include "impact/file_texts.hpp"

#include <filesystem>

#include "base/text.hpp"
#include "base/tree_file.hpp"
#include "git/source.hpp"
#include "pipeline/pipeline.hpp"
#include "run/resource.hpp"

namespace vornask {

namespace fs = std::filesystem;

namespace {

// Whether the snapshot's tree holds the path, asked only after a read gave
// nothing. When git cannot tell, the file is taken to exist: skipping it is
// safe, reading it as empty is not.
bool tree_holds(const SourceSnapshot& snapshot, const fs::path& root, std::string_view rel) {
  if (!validate_rev_arg(snapshot.revision())) return true;
  auto listed = run_git(root, {"ls-tree", "--name-only", "--end-of-options", snapshot.revision(), "--",
                               ":(literal)" + std::string(rel)});
  return !listed || !listed->empty();
}

}  // namespace

FileText read_run_file_text_unnoted(const PreparedRun& run, ResourceGovernor& governor, std::string_view rel_path) {
  FileText out;
  std::optional<std::string> bytes;
  if (const SnapshotHandle snapshot = current_source_snapshot(governor)) {
    bytes = read_snapshot_file(snapshot, run.root, run.root / fs::path(std::string(rel_path)));
    if (!bytes) {
      // A read the stopped run's killed reader could not answer failed for no
      // fault of the file.
      if (governor.stopped()) {
        out.state = FileText::State::Interrupted;
        return out;
      }
      if (!tree_holds(*snapshot, run.root, rel_path)) return out;
      out.state = FileText::State::Unreadable;
    }
  } else {
    TreeFileText read = read_tree_file(run.root.native(), rel_path);
    switch (read.status) {
      case TreeFileStatus::Ok: bytes = std::move(read.bytes); break;
      case TreeFileStatus::Missing:
      case TreeFileStatus::Outside: return out;
      default: out.state = FileText::State::Unreadable; break;
    }
  }
  if (out.state == FileText::State::Unreadable) return out;
  if (!is_valid_utf8(*bytes)) {
    out.state = FileText::State::NotUtf8;
    return out;
  }
  out.state = FileText::State::Text;
  out.text = std::move(*bytes);
  return out;
}

void note_file_text(ResourceGovernor& governor, FileText::State state, std::string_view rel_path) {
  if (state == FileText::State::Unreadable) record_file_degradation(governor, LimitReason::ReadFailed, rel_path);
  if (state == FileText::State::NotUtf8) record_file_degradation(governor, LimitReason::NonUtf8Content, rel_path);
}

FileText read_run_file_text(const PreparedRun& run, ResourceGovernor& governor, std::string_view rel_path) {
  FileText out = read_run_file_text_unnoted(run, governor, rel_path);
  note_file_text(governor, out.state, rel_path);
  return out;
}

}  // namespace vornask
