// The state directory is swept when the hook writes to it: files past the
// time they can be of use are removed, and the count of those left stays
// bounded, so the folder does not grow with every event that never came
// back for its state.
#pragma once

#include <chrono>
#include <cstddef>

namespace vornask {

// The most state files kept; past it the oldest go first.
inline constexpr std::size_t STATE_FILES_MAX_COUNT = 4096;

// Removes a before snapshot, and a review marker without session, from
// their 900th second on; a transcript's progress once its transcript is
// gone or its form is not the one the hook reads; any other state file
// from its 86400th second on; then the oldest of the rest beyond
// STATE_FILES_MAX_COUNT.
void sweep_state_files(std::chrono::system_clock::time_point now);

}  // namespace vornask
