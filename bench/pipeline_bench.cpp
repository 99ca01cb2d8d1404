// One context build end to end over a large real repository: the Python
// standard library and the system headers, committed into a scratch git
// repository, then a working-tree change touching a dozen files.
//
// Each thread setting runs in a fresh child process, so the first build there
// is cold in every sense (no in-process state, an empty term cache directory)
// and its peak memory is its own; the warm builds follow in the same child on
// the now filled cache, with the memory high-water mark reset before them.
// The floor is what no build can avoid: `git diff` of the range plus reading
// every file the document names.
//
// Usage: pipeline_bench [--warm-runs N]
#include <sys/resource.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/measure.hpp"
#include "support/real_code.hpp"
#include "support/scratch.hpp"
#include "git/git.hpp"
#include "pipeline/pipeline.hpp"
#include "render/render.hpp"

namespace vornask {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// The stage timings of "latency" in run order; their sum is "total_ms".
constexpr const char* kStages[] = {"pre_phase_ms",        "parse_changed_ms", "universe_walk_ms",
                                   "discovery_ms",        "parse_discovered_ms", "tokenization_ms",
                                   "graph_build_ms",      "scoring_ms",       "selection_ms"};
constexpr const char* kStageLabels[] = {"pre", "parse_ch", "walk", "discov", "parse_dis", "tokens", "graph", "score",
                                        "select"};

using bench::ms_since;
using bench::peak_rss_kib;
using bench::reset_peak_rss;

// Bytes this process has read through read(2) and friends, pipes included.
std::uint64_t read_chars() {
  std::ifstream f("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (f >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pipeline_bench: %s\n", what.c_str());
  std::exit(1);
}

using bench::ChangedRepo;

// ---------------------------------------------------------------------------
// The child: one thread setting, one cold build and `warm_runs` warm builds.

struct RunFigures {
  double wall_ms = 0;
  long peak_kib = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t children = 0;  // child processes the build started
  Json latency;
  std::size_t fragments = 0;
  std::size_t changed_files = 0;
  std::string status;
  Json coverage;
};

Json figures_json(const RunFigures& f) {
  Json o;
  o["wall_ms"] = f.wall_ms;
  o["peak_kib"] = f.peak_kib;
  o["read_bytes"] = f.read_bytes;
  o["children"] = f.children;
  o["fragments"] = f.fragments;
  o["changed_files"] = f.changed_files;
  o["status"] = f.status;
  o["coverage"] = f.coverage;
  o["latency"] = f.latency;
  return o;
}

RunFigures one_build(const ContextRequest& request, std::set<std::string>* read_paths) {
  RunFigures f;
  const std::uint64_t read0 = read_chars();
  const std::uint64_t children0 = child_processes_started();
  const auto t0 = Clock::now();
  // What the Python build_diff_context does: the run, then its document.
  auto run = run_context(request);
  std::optional<Json> doc;
  if (run) doc = context_document_json(*run, std::nullopt);
  f.wall_ms = ms_since(t0);
  f.read_bytes = read_chars() - read0;
  f.children = child_processes_started() - children0;
  if (!run) die("context build failed: " + run.error().chain());
  f.peak_kib = peak_rss_kib();
  if (doc->contains("latency")) f.latency = (*doc)["latency"];
  if (doc->contains("fragments")) f.fragments = (*doc)["fragments"].size();
  if (doc->contains("changed_files")) f.changed_files = (*doc)["changed_files"].size();
  if (doc->contains("coverage") && (*doc)["coverage"].is_object()) {
    f.coverage = (*doc)["coverage"];
    f.status = f.coverage.value("status", "");
  }
  if (read_paths) {
    if (doc->contains("changed_files"))
      for (const auto& p : (*doc)["changed_files"]) read_paths->insert(p.get<std::string>());
    if (doc->contains("fragments"))
      for (const auto& fr : (*doc)["fragments"]) read_paths->insert(fr["path"].get<std::string>());
  }
  return f;
}

int child_main(const std::string& root, int threads, int warm_runs, const std::string& cache_dir,
               const std::string& out_path) {
  ::setenv("VORNASK_TOKEN_CACHE_DIR", cache_dir.c_str(), 1);
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  ContextRequest request;
  request.root_dir = root;

  Json out;
  std::set<std::string> read_paths;
  out["cold"] = figures_json(one_build(request, &read_paths));
  out["reset_peak"] = reset_peak_rss();
  Json warm = Json::array();
  for (int i = 0; i < warm_runs; ++i) warm.push_back(figures_json(one_build(request, nullptr)));
  out["warm"] = std::move(warm);
  out["read_paths"] = read_paths;
  std::ofstream(out_path) << out.dump();
  return 0;
}

// ---------------------------------------------------------------------------
// The parent.

Json run_child(const std::string& self, const ChangedRepo& repo, int threads, int warm_runs, const fs::path& scratch) {
  const fs::path cache = scratch / ("cache-" + std::to_string(threads));
  const fs::path out = scratch / ("figures-" + std::to_string(threads) + ".json");
  fs::create_directories(cache);
  GitCommand cmd;
  cmd.program = self;
  cmd.args = {"--child", repo.root().string(), std::to_string(threads), std::to_string(warm_runs), cache.string(),
              out.string()};
  cmd.out = ChildStdio::Inherit;
  cmd.err = ChildStdio::Inherit;
  auto child = start_command(cmd);
  if (!child) die("cannot start the measuring child: " + child.error().message());
  if (!child->wait_for(std::chrono::minutes(15))) die("the measuring child did not finish");
  if (!WIFEXITED(child->status()) || WEXITSTATUS(child->status()) != 0)
    die("the measuring child failed (status " + std::to_string(child->status()) + ")");
  std::ifstream in(out);
  return Json::parse(in);
}

struct Floor {
  double diff_ms = 0;
  double read_ms = 0;
  std::uint64_t bytes = 0;
  std::size_t files = 0;
};

// `git diff` of the working tree against HEAD, then every file the document
// names read whole; the best of three so the page cache is warm like the
// warm builds.
Floor measure_floor(const ChangedRepo& repo, const std::set<std::string>& paths) {
  Floor best;
  for (int round = 0; round < 3; ++round) {
    Floor f;
    auto t0 = Clock::now();
    auto diff = run_git(repo.root(), {"diff", "HEAD"});
    f.diff_ms = ms_since(t0);
    if (!diff) die("git diff failed");
    t0 = Clock::now();
    std::string buf;
    for (const auto& p : paths) {
      std::ifstream in(repo.root() / p, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      buf = ss.str();
      f.bytes += buf.size();
      ++f.files;
    }
    f.read_ms = ms_since(t0);
    if (round == 0 || f.diff_ms + f.read_ms < best.diff_ms + best.read_ms) best = f;
  }
  return best;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void print_row(const char* label, int threads, const Json& runs) {
  std::vector<double> wall, total;
  long peak = 0;
  std::uint64_t bytes = 0;
  std::uint64_t children = 0;
  for (const auto& r : runs) {
    wall.push_back(r["wall_ms"].get<double>());
    total.push_back(r["latency"].value("total_ms", 0.0));
    peak = std::max(peak, r["peak_kib"].get<long>());
    bytes = std::max(bytes, r["read_bytes"].get<std::uint64_t>());
    children = std::max(children, r.value("children", std::uint64_t{0}));
  }
  // Stage shares from the run whose wall time is the median.
  std::size_t pick = 0;
  const double mid = median(wall);
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (runs[i]["wall_ms"].get<double>() == mid) pick = i;
  const Json& lat = runs[pick]["latency"];
  const double sum = lat.value("total_ms", 0.0);
  std::printf("%-5s %4d %9.1f %9.1f %8.1f %8.1f %4llu %6zu  %-8s", label, threads, median(wall), median(total),
              static_cast<double>(peak) / 1024.0, static_cast<double>(bytes) / (1024.0 * 1024.0),
              static_cast<unsigned long long>(children), runs[pick]["fragments"].get<std::size_t>(),
              runs[pick]["status"].get<std::string>().c_str());
  for (std::size_t s = 0; s < std::size(kStages); ++s) {
    const double v = lat.value(kStages[s], 0.0);
    std::printf(" %9.1f", sum > 0 ? 100.0 * v / sum : 0.0);
  }
  std::printf("\n");
}

int parent_main(const std::string& self, int warm_runs) {
  const auto t_setup = Clock::now();
  ChangedRepo repo = bench::make_changed_python_repo("pipeline");
  std::printf("repository: %zu files, %zu changed in the working tree (setup %.1f s)\n", repo.files,
              repo.touched.size(), ms_since(t_setup) / 1000.0);

  const bench::ScratchDir scratch_dir("pipeline-scratch");
  const fs::path& scratch = scratch_dir.path();
  const int all = tbb::info::default_concurrency();
  std::vector<std::pair<int, Json>> results;
  for (int threads : {1, all}) results.emplace_back(threads, run_child(self, repo, threads, warm_runs, scratch));

  std::set<std::string> paths;
  for (const auto& [threads, r] : results)
    for (const auto& p : r["read_paths"]) paths.insert(p.get<std::string>());
  const Floor floor = measure_floor(repo, paths);

  std::printf("\nwall and latency total in ms (warm: median of %d), peak RSS and bytes read in MiB;\n"
              "git: child processes started per build; stage columns: share of latency total_ms in %%\n",
              warm_runs);
  std::printf("%-5s %4s %9s %9s %8s %8s %4s %6s  %-8s", "run", "thr", "wall", "latency", "peakMiB", "readMiB", "git",
              "frags", "status");
  for (const char* s : kStageLabels) std::printf(" %9s", s);
  std::printf("\n");
  for (const auto& [threads, r] : results) {
    print_row("cold", threads, Json::array({r["cold"]}));
    print_row("warm", threads, r["warm"]);
  }
  std::printf("floor: git diff HEAD %.1f ms + reading %zu files (%.2f MiB) %.1f ms = %.1f ms\n", floor.diff_ms,
              floor.files, static_cast<double>(floor.bytes) / (1024.0 * 1024.0), floor.read_ms,
              floor.diff_ms + floor.read_ms);
  for (const auto& [threads, r] : results) {
    std::vector<double> wall;
    for (const auto& w : r["warm"]) wall.push_back(w["wall_ms"].get<double>());
    std::printf("warm/floor at %d thread%s: %.1fx\n", threads, threads == 1 ? "" : "s",
                median(wall) / std::max(0.001, floor.diff_ms + floor.read_ms));
  }
  // Why a run is not "complete", and the sizes behind the timings.
  for (const auto& [threads, r] : results) {
    const Json& cov = r["cold"]["coverage"];
    const Json& lat = r["cold"]["latency"];
    Json why = Json::object();
    for (const char* k : {"limit_reasons", "capped", "limited_files", "resource"})
      if (cov.is_object() && cov.contains(k)) why[k] = cov[k];
    std::printf("cold %d thread%s: candidates %llu, edges %llu, coverage %s\n", threads, threads == 1 ? "" : "s",
                static_cast<unsigned long long>(lat.value("candidate_count", 0ULL)),
                static_cast<unsigned long long>(lat.value("edge_count", 0ULL)), why.dump().c_str());
  }
  return 0;
}

}  // namespace
}  // namespace vornask

int main(int argc, char** argv) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (argc == 7 && std::string(argv[1]) == "--child")
    return vornask::child_main(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5], argv[6]);
  return vornask::parent_main(self, vornask::bench::count_flag(argc, argv, "--warm-runs", 3));
}
