// A context build on a large real repository made at run time from the
// Python standard library installed on the machine: thousands of files, a
// change touching a dozen of them. Cold (first run in the process) and warm,
// with one thread and with all threads, against the floor of `git diff` plus
// reading the files a run reads.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "pipeline.hpp"
#include "render.hpp"

namespace fs = std::filesystem;

namespace {

int sh(const std::vector<std::string>& argv, const std::string& cwd) {
  std::string cmd = "cd '" + cwd + "' &&";
  for (const auto& a : argv) cmd += " '" + a + "'";
  cmd += " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

struct BenchRepo {
  std::string root;
  std::vector<std::string> changed;
  BenchRepo() {
    root = (fs::temp_directory_path() / ("vornask-pipeline-bench-" + std::to_string(::getpid()))).string();
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path src = "/usr/lib/python3.11";
    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(src, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
      const auto& p = it->path();
      std::string rel = fs::relative(p, src).string();
      if (it->is_directory() && (rel.find("site-packages") != std::string::npos ||
                                 rel.find("dist-packages") != std::string::npos || rel.find("__pycache__") != std::string::npos)) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink() || !it->is_regular_file() || p.extension() != ".py") continue;
      fs::path dst = fs::path(root) / rel;
      fs::create_directories(dst.parent_path());
      fs::copy_file(p, dst, fs::copy_options::overwrite_existing);
      ++files;
    }
    sh({"git", "init", "-q", "-b", "main"}, root);
    sh({"git", "-c", "user.name=b", "-c", "user.email=b@b", "add", "-A"}, root);
    sh({"git", "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "base"}, root);
    std::size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      if (n >= 12) break;
      if (!e.is_regular_file() || e.path().extension() != ".py" || e.path().string().find("/.git/") != std::string::npos) continue;
      if (fs::file_size(e.path()) < 4000) continue;
      std::ifstream in(e.path());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto pos = text.find("\ndef ");
      if (pos == std::string::npos) continue;
      text.insert(pos + 1, "def bench_added_helper_" + std::to_string(n) + "(value):\n    return value * 2\n\n");
      std::ofstream(e.path()) << text;
      changed.push_back(e.path().string());
      ++n;
    }
    std::fprintf(stderr, "bench repository: %zu files, %zu changed\n", files, changed.size());
  }
  ~BenchRepo() { fs::remove_all(root); }
};

BenchRepo& repo() {
  static BenchRepo r;
  return r;
}

std::uint64_t peak_rss_kib() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::uint64_t>(u.ru_maxrss);
}

void report(benchmark::State& state, const vornask::RunResult& r) {
  if (!r.diagnostics) return;
  const auto& d = *r.diagnostics;
  double total = d.total_ms > 0 ? d.total_ms : 1;
  state.counters["pre_phase_%"] = 100 * d.pre_phase_ms / total;
  state.counters["parse_changed_%"] = 100 * d.parse_changed_ms / total;
  state.counters["walk_%"] = 100 * d.universe_walk_ms / total;
  state.counters["discovery_%"] = 100 * d.discovery_ms / total;
  state.counters["parse_discovered_%"] = 100 * d.parse_discovered_ms / total;
  state.counters["tokens_%"] = 100 * d.tokenization_ms / total;
  state.counters["graph_%"] = 100 * d.graph_build_ms / total;
  state.counters["scoring_%"] = 100 * d.scoring_ms / total;
  state.counters["selection_%"] = 100 * d.selection_ms / total;
  state.counters["fragments"] = static_cast<double>(r.document.fragment_count);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}

void run_once(benchmark::State& state) {
  vornask::ContextRequest req;
  req.root_dir = repo().root;
  req.diff_range = "HEAD";
  auto r = vornask::run_context(req);
  if (!r) {
    state.SkipWithError(r.error().display().c_str());
    return;
  }
  report(state, *r);
}

void BM_ContextCold(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism,
                              state.range(0) == 0 ? tbb::info::default_concurrency() : 1);
  repo();
  for (auto _ : state) run_once(state);
}

void BM_ContextWarm(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism,
                              state.range(0) == 0 ? tbb::info::default_concurrency() : 1);
  repo();
  for (auto _ : state) run_once(state);
}

// git diff of the range plus reading every file a run may read.
void BM_Floor(benchmark::State& state) {
  repo();
  for (auto _ : state) {
    sh({"git", "diff", "--unified=3", "HEAD"}, repo().root);
    std::uint64_t bytes = 0;
    for (auto& e : fs::recursive_directory_iterator(repo().root)) {
      if (!e.is_regular_file() || e.path().string().find("/.git/") != std::string::npos) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bytes += text.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}

}  // namespace

// Cold: the first iteration of the process (tables, tokenizer and grammars built on first use).
BENCHMARK(BM_ContextCold)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContextWarm)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContextWarm)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Floor)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
