#pragma once

namespace vornask {

// Caps glibc's malloc arenas at the cores the process may run on, unless the
// environment names a cap itself; true when this call set it. glibc gives
// each new thread an arena of its own, up to eight per core, and memory freed
// in one arena serves no other: the pool threads, the threads beside a run
// and the pipe readers each kept a high-water mark of their own, so a run's
// peak grew with the threads it had started. Made once, before the process
// starts threads (the module's import); later calls change nothing.
bool cap_malloc_arenas() noexcept;

}  // namespace vornask
