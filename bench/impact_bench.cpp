// build_impact next to a plain build_diff_context of the same change, over a
// large real repository: the Python standard library and the system headers
// committed into a scratch git repository, then a working-tree change
// touching a dozen files.
//
// Each road runs in a fresh child process, so its first build is cold (no
// in-process state, an empty term cache) and its peak memory is its own; the
// warm builds follow in the same child with the memory high-water mark reset
// before them.
//
// Usage: impact_bench [--warm-runs N]
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "git/git.hpp"
#include "impact/impact.hpp"
#include "pipeline/pipeline.hpp"
#include "render/render.hpp"
#include "support/measure.hpp"
#include "support/real_code.hpp"
#include "support/scratch.hpp"

namespace vornask {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

using bench::ms_since;
using bench::peak_rss_kib;
using bench::reset_peak_rss;

// Exits with status 1, so a failure inside the child reaches run_child as a nonzero exit status
// and stops the parent too.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "impact_bench: %s\n", what.c_str());
  std::exit(1);
}

// One build as the Python function does it, returning what the caller gets.
std::string one_build(const std::string& road, const std::string& root) {
  // Any road name other than "impact" falls through to the context build.
  if (road == "impact") {
    auto report = run_impact_with_deadline(root, std::nullopt, {}, kDefaultAlpha, kDefaultScoringMode,
                                           kDefaultTimeoutSecs);
    if (!report) die("impact build failed: " + report.error().chain());
    // Fitting the report to the budget happens here, inside the timed call, just as the JSON dump
    // does for the context road. Both wall times therefore cover the finished text.
    return fitted_impact_text(*report, false, DEFAULT_IMPACT_BUDGET);
  }
  ContextRequest request;
  request.root_dir = root;
  auto run = run_context(request);
  if (!run) die("context build failed: " + run.error().chain());
  return context_document_json(*run, std::nullopt).dump();
}

// The clock is read before the peak, so reading the peak is not timed. The peak is the high-water
// mark since the process started or last reset it, not that of this build alone.
Json measure(const std::string& road, const std::string& root) {
  Json o;
  const auto t0 = Clock::now();
  const std::string out = one_build(road, root);
  o["wall_ms"] = ms_since(t0);
  o["peak_kib"] = peak_rss_kib();
  o["bytes"] = out.size();
  return o;
}

// The order matters: the cache directory is set before any build, the cold build comes first, and
// the mark is reset once after it. The peak of the second warm build therefore also covers the
// first.
int child_main(const std::string& road, const std::string& root, int warm_runs, const std::string& cache_dir,
               const std::string& out_path) {
  ::setenv("VORNASK_TOKEN_CACHE_DIR", cache_dir.c_str(), 1);
  Json out;
  out["cold"] = measure(road, root);
  reset_peak_rss();
  Json warm = Json::array();
  for (int i = 0; i < warm_runs; ++i) warm.push_back(measure(road, root));
  out["warm"] = std::move(warm);
  // The temporary stream is closed at the end of this statement, so the figures are on file before
  // the child exits and the parent opens them.
  std::ofstream(out_path) << out.dump();
  return 0;
}

// Starts this same program again for one road and waits for it. The figures come back through a
// file, because the child's output streams are inherited from the parent.
Json run_child(const std::string& self, const std::string& road, const fs::path& root, int warm_runs,
               const fs::path& scratch) {
  // Each road has its own cache directory. With a shared one, the second road's cold build could
  // find terms that the first had stored.
  const fs::path cache = scratch / ("cache-" + road);
  const fs::path out = scratch / ("figures-" + road + ".json");
  fs::create_directories(cache);
  GitCommand cmd;
  cmd.program = self;
  // These six arguments and the program name make the argc of 7 that main tests for. Their order
  // must match the call to child_main there.
  cmd.args = {"--child", road, root.string(), std::to_string(warm_runs), cache.string(), out.string()};
  cmd.out = ChildStdio::Inherit;
  cmd.err = ChildStdio::Inherit;
  auto child = start_command(cmd);
  if (!child) die("cannot start the measuring child: " + child.error().message());
  // The limit covers the cold build and all warm builds together, so a large --warm-runs value
  // uses up the same 15 minutes.
  if (!child->wait_for(std::chrono::minutes(15))) die("the measuring child did not finish");
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first. A child
  // ended by a signal is refused as well.
  if (!WIFEXITED(child->status()) || WEXITSTATUS(child->status()) != 0)
    die("the measuring child failed (status " + std::to_string(child->status()) + ")");
  std::ifstream in(out);
  return Json::parse(in);
}

// Takes the upper middle value for an even count: of 4 sorted runs it returns index 2, the third
// smallest. With no runs it returns 0.
double median_wall(const Json& runs) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r["wall_ms"].get<double>());
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

long max_peak(const Json& runs) {
  long peak = 0;
  for (const auto& r : runs) peak = std::max(peak, r["peak_kib"].get<long>());
  return peak;
}

int parent_main(const std::string& self, int warm_runs) {
  const auto t_setup = Clock::now();
  bench::ChangedRepo repo = bench::make_changed_python_repo("impact");
  std::printf("repository: %zu files, %zu changed in the working tree (setup %.1f s)\n", repo.files,
              repo.touched.size(), ms_since(t_setup) / 1000.0);
  const bench::ScratchDir scratch_dir("impact-scratch");
  const fs::path& scratch = scratch_dir.path();

  Json figures;
  // The children run one after the other, so the two roads do not compete for processors or
  // memory.
  for (const char* road : {"impact", "context"}) figures[road] = run_child(self, road, repo.root(), warm_runs, scratch);

  std::printf("\nwall in ms (warm: median of %d), peak RSS in MiB, answer size in KiB\n", warm_runs);
  std::printf("%-8s %10s %10s %10s %10s %8s\n", "road", "cold_ms", "warm_ms", "cold_MiB", "warm_MiB", "KiB");
  for (const char* road : {"impact", "context"}) {
    // Indexing a const Json does not create a missing key, so both roads must have been stored by
    // the loop above.
    const Json& f = figures[road];
    std::printf("%-8s %10.1f %10.1f %10.1f %10.1f %8.1f\n", road, f["cold"]["wall_ms"].get<double>(),
                median_wall(f["warm"]), static_cast<double>(f["cold"]["peak_kib"].get<long>()) / 1024.0,
                static_cast<double>(max_peak(f["warm"])) / 1024.0,
                static_cast<double>(f["cold"]["bytes"].get<std::size_t>()) / 1024.0);
  }
  const Json& i = figures["impact"];
  const Json& c = figures["context"];
  // A ratio above 1 means that impact costs more than context. The lower bounds of 0.001 ms and 1
  // KiB keep the divisor from being zero: with no warm runs the warm wall ratio is 0 / 0.001,
  // printed as 0.00x.
  std::printf("impact/context: cold wall %.2fx, warm wall %.2fx, cold peak %.2fx, warm peak %.2fx\n",
              i["cold"]["wall_ms"].get<double>() / std::max(0.001, c["cold"]["wall_ms"].get<double>()),
              median_wall(i["warm"]) / std::max(0.001, median_wall(c["warm"])),
              static_cast<double>(i["cold"]["peak_kib"].get<long>()) /
                  std::max(1.0, static_cast<double>(c["cold"]["peak_kib"].get<long>())),
              static_cast<double>(max_peak(i["warm"])) / std::max(1.0, static_cast<double>(max_peak(c["warm"]))));
  return 0;
}

}  // namespace
}  // namespace vornask

int main(int argc, char** argv) {
  // The link gives the full path of the running binary, so starting the child does not depend on
  // argv[0] or the search path.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (argc == 7 && std::string(argv[1]) == "--child")
    return vornask::child_main(argv[2], argv[3], std::atoi(argv[4]), argv[5], argv[6]);
  return vornask::parent_main(self, vornask::bench::count_flag(argc, argv, "--warm-runs", 3));
}
