// Texts of repository files as the run's snapshot holds them, telling a file
// that is absent (it counts as empty) from one that exists but cannot be
// used: that one is skipped and its reason recorded on the governor, so a
// comparison of old and new definitions never takes it for an empty file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vornask {

struct PreparedRun;
class ResourceGovernor;

struct FileText {
  // Interrupted: the run stopped before the file could be read; the reason
  // it stopped stands for it, and it is no more absent than unreadable.
  enum class State : std::uint8_t { Text, Absent, Unreadable, NotUtf8, Interrupted };
  State state = State::Absent;
  std::string text;  // Text only
  bool usable() const { return state == State::Text; }
  // There, but nothing can be said of what it holds.
  static bool unusable(State s) { return s == State::Unreadable || s == State::NotUtf8 || s == State::Interrupted; }
  bool unusable() const { return unusable(state); }
};

// `rel_path` is repository-relative. An unreadable file records
// "read_failed" and a file that is not valid UTF-8 "non_utf8_content", each
// against the path.
FileText read_run_file_text(const PreparedRun& run, ResourceGovernor& governor, std::string_view rel_path);
// The same read, telling the governor nothing yet: work done ahead of the
// step that needs it hands the file's state to `note_file_text` then, so the
// steps in between see the limits they saw before.
FileText read_run_file_text_unnoted(const PreparedRun& run, ResourceGovernor& governor, std::string_view rel_path);
void note_file_text(ResourceGovernor& governor, FileText::State state, std::string_view rel_path);

}  // namespace vornask
