/*
 * Caps glibc's malloc arenas at the number of CPUs the calling thread may use, trying once per
 * process and yielding to a limit set in the environment.
 */
#include "base/malloc_arenas.hpp"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace vornask {

bool cap_malloc_arenas() noexcept {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  static std::atomic<bool> made{false};
  if (made.exchange(true)) return false;
  // The caller's own choice stands.
  if (std::getenv("MALLOC_ARENA_MAX")) return false;
  if (const char* tunables = std::getenv("GLIBC_TUNABLES"); tunables && std::strstr(tunables, "arena_max"))
    return false;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  // A failed affinity call counts as 0 cores and gives 2.
  return ::mallopt(M_ARENA_MAX, std::max(cores, 2)) == 1;
#else
  return false;
#endif
}

}  // namespace vornask
