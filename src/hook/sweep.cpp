/*
 * Ages out the hook's state files in one pass over a listing of the state directory. Each entry is
 * judged by its name's prefix and its modification time, then the survivors are cut to a maximum
 * count, and all the doomed names are removed together at the end.
 */
#include "hook/sweep.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "hook/state_files.hpp"
#include "hook/triggers.hpp"

namespace vornask {

namespace {

// A transcript's progress is of use while its transcript is there; one that
// cannot be read as the hook writes it will never be trusted again.
bool transcript_progress_in_use(const std::string& name) {
  std::optional<std::string> text = read_state_file(name, STATE_FILE_MAX_AGE_SECS, STATE_TRANSCRIPT_MAX_BYTES);
  if (!text) return false;
  std::optional<std::string> transcript = transcript_of_progress(*text);
  if (!transcript) return false;
  struct stat st {};
  // Only ENOENT drops the progress; a transcript that fails for another reason, such as
  // permissions, may still return.
  return ::stat(transcript->c_str(), &st) == 0 || errno != ENOENT;
}

bool past_use(const StateFileEntry& file, std::chrono::system_clock::time_point now) {
  // A modification time ahead of `now` counts as age 0, since a negative age would turn huge when
  // cast to unsigned.
  const auto age = now > file.mtime ? std::chrono::duration_cast<std::chrono::seconds>(now - file.mtime).count() : 0;
  const auto secs = static_cast<std::uint64_t>(age);
  const std::string_view name = file.name;
  if (name.starts_with("before-")) return secs >= STATE_BEFORE_MAX_AGE_SECS;
  // A dot means a suffix from marker_name or event_marker_name, so such a marker gets the longer
  // limit below.
  if (name.starts_with("id-") && name.find('.') == std::string_view::npos)
    return secs >= SESSIONLESS_MARKER_MAX_AGE_SECS;
  if (secs >= STATE_FILE_MAX_AGE_SECS) return true;
  return name.starts_with("tx-") && !transcript_progress_in_use(file.name);
}

}  // namespace

void sweep_state_files(std::chrono::system_clock::time_point now) {
  std::vector<StateFileEntry> kept;
  std::vector<std::string> gone;
  for (StateFileEntry& file : list_state_files()) {
    if (past_use(file, now)) gone.push_back(std::move(file.name));
    else kept.push_back(std::move(file));
  }
  if (kept.size() > STATE_FILES_MAX_COUNT) {
    const auto excess = static_cast<std::ptrdiff_t>(kept.size() - STATE_FILES_MAX_COUNT);
    // With 4100 kept, excess is 4: index 3 is settled and the first four are the oldest, in no
    // order.
    std::nth_element(kept.begin(), kept.begin() + excess - 1, kept.end(),
                     [](const StateFileEntry& a, const StateFileEntry& b) { return a.mtime < b.mtime; });
    for (auto it = kept.begin(); it != kept.begin() + excess; ++it) gone.push_back(std::move(it->name));
  }
  if (!gone.empty()) remove_state_files(gone);
}

}  // namespace vornask
