/*
 * Measures elapsed milliseconds on the steady clock and reads the process's peak resident memory,
 * whose high-water mark is reset through procfs between measurements.
 */
#include "support/measure.hpp"

#include <sys/resource.h>

#include <fstream>

namespace vornask::bench {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

long peak_rss_kib() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return r.ru_maxrss;
}

bool reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

}  // namespace vornask::bench
