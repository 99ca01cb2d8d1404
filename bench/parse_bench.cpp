// Governed parse throughput on a large real tree of several languages, on one
// thread and on the whole pool in the same run, with the parallel speed-up.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "git/git.hpp"
#include "intake/governed_parse.hpp"
#include "lang/languages.hpp"
#include "run/resource.hpp"

namespace fs = std::filesystem;
namespace vornask {
namespace {

// A target of 33,554,432 bytes, not a hard limit: the file that crosses it is still taken, so the
// corpus can exceed it by less than kMaxFileBytes.
constexpr std::uintmax_t kCorpusBytes = 32u << 20;
constexpr std::uintmax_t kMaxFileBytes = 100000;  // the discovered-file size cap

// The sizes in by_language add up to bytes, and bytes is the sum of the sizes found for paths
// during the walk.
struct Corpus {
  std::vector<fs::path> paths;
  std::uintmax_t bytes = 0;
  std::map<std::string, std::uintmax_t> by_language;
};

// Files of every language the tree-sitter strategy knows, taken round-robin
// by language so that no single language dominates the corpus.
const Corpus& corpus() {
  // Built once, on the first call. main makes that call before the benchmarks start, so the
  // directory walk stays out of their run.
  static const Corpus c = [] {
    std::map<std::string, std::vector<std::pair<fs::path, std::uintmax_t>>> pools;
    const char* home = std::getenv("HOME");
    std::vector<fs::path> roots = {"/usr/lib/python3.11", "/usr/include"};
    if (home) roots.emplace_back(fs::path(home) / ".cache/vornask-deps/src");
    for (const auto& root : roots) {
      std::error_code ec;
      // With the error_code overload a missing root yields the end iterator instead of an
      // exception, so that root just adds nothing.
      for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
           it != end; it.increment(ec)) {
        if (ec) break;
        // is_regular_file follows links, so links need their own test. Without it a file could be
        // counted again under a second name.
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        auto size = it->file_size(ec);
        if (ec || size == 0 || size > kMaxFileBytes) continue;
        auto lang = language_of_file_name(it->path().native());
        if (!lang || *lang == "text" || *lang == "markdown") continue;
        pools[*lang].emplace_back(it->path(), size);
      }
    }
    Corpus out;
    // Directory order is unspecified. Sorting by path makes the same tree give the same corpus on
    // each run.
    for (auto& [lang, files] : pools) std::sort(files.begin(), files.end());
    std::map<std::string, std::size_t> next;
    bool added = true;
    // Each round takes at most one file per language. With three files of one language and one of
    // another, the order is a1, b1, a2, a3. The loop ends at the byte target or after a round that
    // added nothing.
    while (out.bytes < kCorpusBytes && added) {
      added = false;
      for (auto& [lang, files] : pools) {
        auto& i = next[lang];
        if (i >= files.size()) continue;
        out.paths.push_back(files[i].first);
        out.bytes += files[i].second;
        out.by_language[lang] += files[i].second;
        ++i;
        added = true;
        if (out.bytes >= kCorpusBytes) break;
      }
    }
    return out;
  }();
  return c;
}

// Slot 0 is for the one-thread benchmark and slot 1 for the whole pool. SpeedupReporter fills the
// seconds, run_parse the busy figures, and main reads both after the run.
double g_seconds[2] = {0, 0};
double g_busy[2] = {0, 0};  // processor seconds per wall second

// RUSAGE_SELF adds up user and system time over all threads of the process, so it can grow faster
// than the wall clock: 8 processor seconds in 2 wall seconds means 4 busy processors.
double process_cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

void run_parse(benchmark::State& state, int threads) {
  const Corpus& c = corpus();
  tbb::task_arena arena(threads);
  std::size_t fragments = 0;
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    // The governor, the set of seen ids and the output are new in each iteration, so no iteration
    // starts with the ids or fragments of the one before.
    auto governor = new_resource_governor(ResourceLimits::unlimited(), 600);
    FragmentIdSet seen;
    std::vector<Fragment> out;
    const double cpu_start = process_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    // Running inside the arena is what limits the parse to the given number of threads.
    arena.execute([&] { out = parse_files_governed(c.paths, "/", {}, seen, nullptr, false, *governor, {}); });
    // The clock stops before the fragments are freed: freeing them is the
    // caller's, on one thread, and would count the same on every pool size.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += process_cpu_seconds() - cpu_start;
    wall += secs;
    // The benchmarks are registered with UseManualTime, so this value is the time the library
    // reports.
    state.SetIterationTime(secs);
    fragments = out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["files"] = static_cast<double>(c.paths.size());
  state.counters["fragments"] = static_cast<double>(fragments);
  state.counters["threads"] = threads;
  // Below the pool size on a machine others keep busy: the speed-up is then
  // the machine's, not the parse's.
  state.counters["busy_cpus"] = wall > 0 ? cpu / wall : 0;
  g_busy[threads == 1 ? 0 : 1] = wall > 0 ? cpu / wall : 0;
}

void BM_GovernedParseOneThread(benchmark::State& state) { run_parse(state, 1); }
void BM_GovernedParseAllThreads(benchmark::State& state) {
  run_parse(state, tbb::this_task_arena::max_concurrency());
}

// The fixed iteration count keeps the library from choosing its own. The millisecond unit is what
// ReportRuns relies on when it divides by 1e3.
BENCHMARK(BM_GovernedParseOneThread)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GovernedParseAllThreads)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

class SpeedupReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      double secs = r.GetAdjustedRealTime() / 1e3;  // milliseconds per iteration
      // Matches part of the name because the library appends settings such as the iteration count
      // to it. Renaming a benchmark function would leave its slot at 0.
      if (r.benchmark_name().find("OneThread") != std::string::npos) g_seconds[0] = secs;
      if (r.benchmark_name().find("AllThreads") != std::string::npos) g_seconds[1] = secs;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace vornask

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto& c = vornask::corpus();
  std::printf("corpus: %zu files, %.1f MB\n", c.paths.size(), static_cast<double>(c.bytes) / 1e6);
  for (const auto& [lang, bytes] : c.by_language) std::printf("  %-12s %8.2f MB\n", lang.c_str(), bytes / 1e6);
  vornask::SpeedupReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A filter on the command line can leave one benchmark out. Its slot then stays 0 and the
  // comparison is not printed.
  if (vornask::g_seconds[0] > 0 && vornask::g_seconds[1] > 0) {
    const double mb = static_cast<double>(c.bytes) / 1e6;
    // Rates use decimal megabytes: 33,554,432 bytes parsed in 0.5 s print as 67.1 MB/s.
    std::printf("one thread: %.1f MB/s; %d threads: %.1f MB/s; speed-up %.2fx (processors busy: %.2f and %.2f)\n",
                mb / vornask::g_seconds[0], tbb::this_task_arena::max_concurrency(), mb / vornask::g_seconds[1],
                vornask::g_seconds[0] / vornask::g_seconds[1], vornask::g_busy[0], vornask::g_busy[1]);
  }
  benchmark::Shutdown();
}
