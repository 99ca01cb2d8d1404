// Wall time and memory readings the benchmarks share.
#pragma once

#include <chrono>

namespace vornask::bench {

double ms_since(std::chrono::steady_clock::time_point t0);
// The process's peak resident set in KiB.
long peak_rss_kib();
// Resets the high-water mark that peak_rss_kib reports (Linux 4.0+), so a
// later reading covers only what follows.
bool reset_peak_rss();

}  // namespace vornask::bench
