// The context, locate and impact runs side by side in one process, over
// large real repositories, beside the I/O floor no run can avoid.
//
// The first repository is the Python standard library and the system headers
// committed into a scratch git repository, then a second commit touching a
// dozen Python files. Beside it come trees of densely linked real code made
// from Debian packages as the golden comparison makes them (an ORM, a web
// framework and an async runtime, four files changed in each); a package
// that is not installed is named and its tree skipped. Every run takes the
// range HEAD~1..HEAD. With `--repo` the runs take an existing repository and
// `--range` instead; `--trees` picks trees by name (stdlib, sqlalchemy,
// django, tokio).
//
// The floor is `git diff` of the range plus listing and reading every tracked
// file, the page cache warm. Each run is made once to warm up (page cache,
// term cache, process-wide tables), then `--reps` times; the figures are the
// median wall time, its ratio to the floor, and the run's peak resident set
// (freed memory is handed back and the high-water mark reset before each
// run, so it covers that run alone on top of what the process still holds,
// printed as "base"). Each run's stages follow, each the median of its
// runs: the context run's from its diagnostics, locate's and impact's as
// they time their preparation (whole) and their own steps.
//
// Usage: runs_bench [--reps N] [--trees NAME,...] [--repo DIR --range RANGE] [--only context|locate|impact]
#include <malloc.h>
#include <stdlib.h>
#include <tbb/info.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/malloc_arenas.hpp"
#include "base/text.hpp"
#include "git/git.hpp"
#include "impact/impact.hpp"
#include "pipeline/locate.hpp"
#include "pipeline/pipeline.hpp"
#include "render/render.hpp"
#include "support/measure.hpp"
#include "support/real_code.hpp"
#include "support/scratch.hpp"

namespace vornask {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::ms_since;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "runs_bench: %s\n", what.c_str());
  std::exit(1);
}

// The resident set right now, in KiB.
long current_rss_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Floor {
  double diff_ms = 0, list_ms = 0, read_ms = 0;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  double total() const { return diff_ms + list_ms + read_ms; }
};

Floor floor_once(const fs::path& root, const std::string& range) {
  Floor f;
  auto t0 = Clock::now();
  auto diff = run_git(root, {"diff", range});
  f.diff_ms = ms_since(t0);
  if (!diff) die("git diff failed: " + diff.error().display());
  t0 = Clock::now();
  auto paths = run_git_lines(root, {"ls-files", "-z"});
  if (!paths) die("git ls-files failed: " + paths.error().display());
  f.list_ms = ms_since(t0);
  t0 = Clock::now();
  std::string buf;
  for (const auto& p : *paths) {
    // A submodule is listed as its folder; there is no file to read.
    std::error_code ec;
    if (!fs::is_regular_file(root / p, ec)) continue;
    std::ifstream in(root / p, std::ios::binary);
    buf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    f.bytes += buf.size();
    ++f.files;
  }
  f.read_ms = ms_since(t0);
  return f;
}

// The median of five, after one round that fills the page cache.
Floor measure_floor(const fs::path& root, const std::string& range) {
  floor_once(root, range);
  std::vector<Floor> rounds;
  for (int i = 0; i < 5; ++i) rounds.push_back(floor_once(root, range));
  std::sort(rounds.begin(), rounds.end(), [](const Floor& a, const Floor& b) { return a.total() < b.total(); });
  return rounds[rounds.size() / 2];
}

// The stages of one run as it times them, in its own order, and what the
// run counted (a context run: candidates and edges).
struct Stages {
  std::vector<std::pair<const char*, double>> ms;
  std::string counts;
};

Stages stages_of(const RunDiagnostics& d) {
  Stages s;
  s.ms = {{"pre_phase", d.pre_phase_ms},       {"parse_changed", d.parse_changed_ms},
          {"universe_walk", d.universe_walk_ms}, {"discovery", d.discovery_ms},
          {"parse_discovered", d.parse_discovered_ms}, {"tokenization", d.tokenization_ms},
          {"graph_build", d.graph_build_ms},   {"scoring", d.scoring_ms},
          {"selection", d.selection_ms}};
  s.counts = std::to_string(d.candidate_count) + " candidates, " + std::to_string(d.edges_before_cap) +
             " edges before the cap, " + std::to_string(d.edge_count) + " after";
  return s;
}

Stages stages_of(const LocateStages& l) {
  return {{{"prepare", l.prepare}, {"selection", l.selection}, {"items", l.items}, {"text", l.text}}, {}};
}

Stages stages_of(const ImpactStages& i) {
  return {{{"prepare", i.prepare},
           {"indexes", i.indexes},
           {"definitions", i.definitions},
           {"targets", i.targets},
           {"removed", i.removed},
           {"closing", i.closing}},
          {}};
}

// Each stage's median over the runs.
void print_stages(const std::vector<Stages>& runs) {
  if (runs.empty() || runs.front().ms.empty()) return;
  std::string line = "  stages (ms):";
  for (std::size_t k = 0; k < runs.front().ms.size(); ++k) {
    std::vector<double> v;
    for (const Stages& s : runs) v.push_back(s.ms[k].second);
    char figure[64];
    std::snprintf(figure, sizeof figure, "%s %s %.1f", k == 0 ? "" : ",", runs.front().ms[k].first, median(v));
    line += figure;
  }
  std::printf("%s\n", line.c_str());
  if (!runs.back().counts.empty()) std::printf("  %s\n", runs.back().counts.c_str());
}

struct Road {
  const char* name;
  double target;  // the most the median may be, as a multiple of the floor
  // The answer's size in bytes; the run also hands its stages back.
  std::function<std::size_t(Stages*)> run;
};

struct RoadFigures {
  std::vector<double> wall_ms;
  std::vector<Stages> stages;
  long peak_kib = 0, base_kib = 0;
  std::size_t bytes = 0;
};

RoadFigures measure_road(const Road& road, int reps) {
  RoadFigures f;
  f.bytes = road.run(nullptr);  // warm-up
  for (int i = 0; i < reps; ++i) {
    // Memory an earlier run freed goes back to the system first, so the base
    // is what the process still holds, not what the allocator kept. The
    // last run's memory is given back beside it; that ends first.
    wait_for_released_run();
    ::malloc_trim(0);
    const long base = current_rss_kib();
    bench::reset_peak_rss();
    Stages stages;
    const auto t0 = Clock::now();
    road.run(&stages);
    f.wall_ms.push_back(ms_since(t0));
    f.stages.push_back(stages);
    const long peak = bench::peak_rss_kib();
    if (peak > f.peak_kib) {
      f.peak_kib = peak;
      f.base_kib = base;
    }
  }
  return f;
}

void bench_repo(const fs::path& root, const std::string& range, int reps, const std::string& only) {
  const std::string root_text = root.string();
  const std::vector<Road> roads = {
      {"context", 10.0,
       [&](Stages* stages) {
         ContextRequest r;
         r.root_dir = root_text;
         r.diff_range = range;
         auto run = run_context(r);
         if (!run) die("context run failed: " + run.error().chain());
         if (stages && run->diagnostics) *stages = stages_of(*run->diagnostics);
         return context_document_json(*run, std::nullopt).dump().size();
       }},
      {"locate", 10.0,
       [&](Stages* stages) {
         LocateRequest r;
         r.root_dir = root_text;
         r.diff_range = range;
         r.alpha = kDefaultAlpha;
         r.scoring_mode = kDefaultScoringMode;
         r.timeout_secs = kDefaultTimeoutSecs;
         LocateStages times;
         auto text = run_locate(r, &times);
         if (!text) die("locate run failed: " + text.error().chain());
         if (stages) *stages = stages_of(times);
         return text->size();
       }},
      {"impact", 15.0,
       [&](Stages* stages) {
         auto report = run_impact_with_deadline(root_text, range, {}, kDefaultAlpha, kDefaultScoringMode,
                                                kDefaultTimeoutSecs);
         if (!report) die("impact run failed: " + report.error().chain());
         const auto started = Clock::now();
         const std::size_t size = fitted_impact_text(*report, false, DEFAULT_IMPACT_BUDGET).size();
         if (stages) {
           *stages = stages_of(report->stages);
           stages->ms.emplace_back("fit_and_write", ms_since(started));
         }
         return size;
       }},
  };

  const Floor floor = measure_floor(root, range);
  std::printf("threads: %d; range %s; %d runs each after one warm-up\n", tbb::info::default_concurrency(),
              range.c_str(), reps);
  std::printf("floor: git diff %.1f ms + ls-files %.1f ms + reading %zu files (%.1f MiB) %.1f ms = %.1f ms\n",
              floor.diff_ms, floor.list_ms, floor.files, static_cast<double>(floor.bytes) / (1024.0 * 1024.0),
              floor.read_ms, floor.total());
  std::printf("%-8s %10s %10s %10s %8s %9s %9s %9s\n", "run", "median_ms", "min_ms", "max_ms", "x_floor", "target",
              "peak_MiB", "base_MiB");
  for (const Road& road : roads) {
    if (!only.empty() && only != road.name) continue;
    const RoadFigures f = measure_road(road, reps);
    const double mid = median(f.wall_ms);
    const double ratio = mid / std::max(0.001, floor.total());
    std::printf("%-8s %10.1f %10.1f %10.1f %8.1f %8.0fx %9.1f %9.1f  %s\n", road.name, mid,
                *std::min_element(f.wall_ms.begin(), f.wall_ms.end()),
                *std::max_element(f.wall_ms.begin(), f.wall_ms.end()), ratio, road.target,
                static_cast<double>(f.peak_kib) / 1024.0, static_cast<double>(f.base_kib) / 1024.0,
                ratio <= road.target ? "within" : "over");
    print_stages(f.stages);
    std::fflush(stdout);
  }
}

void commit_change(const fs::path& root) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"add", "-A"}, std::vector<std::string>{"commit", "-q", "-m", "change"}})
    if (auto r = run_git(root, args); !r) die("git " + args.front() + " failed: " + r.error().display());
}

bool wanted(const std::vector<std::string>& trees, std::string_view name) {
  return trees.empty() || std::find(trees.begin(), trees.end(), name) != trees.end();
}

int bench_main(int reps, std::optional<fs::path> repo_dir, const std::string& range, const std::string& only,
               const std::vector<std::string>& trees) {
  for (const std::string& name : trees)
    if (name != "stdlib" && std::none_of(bench::package_trees().begin(), bench::package_trees().end(),
                                         [&](const bench::PackageTree& t) { return t.name == name; }))
      die("no tree named " + name + " (stdlib, sqlalchemy, django, tokio)");
  // The term cache goes to a scratch directory, filled by the warm-up runs.
  const bench::ScratchDir cache("runs-cache");
  ::setenv("VORNASK_TOKEN_CACHE_DIR", cache.path().c_str(), 1);
  if (repo_dir) {
    bench_repo(*repo_dir, range, reps, only);
    return 0;
  }
  if (wanted(trees, "stdlib")) {
    const auto t0 = Clock::now();
    bench::ChangedRepo made = bench::make_changed_python_repo("runs");
    commit_change(made.root());
    std::printf("tree stdlib: %zu files, %zu changed in HEAD~1..HEAD (setup %.1f s)\n", made.files,
                made.touched.size(), ms_since(t0) / 1000.0);
    bench_repo(made.root(), "HEAD~1..HEAD", reps, only);
  }
  for (const bench::PackageTree& tree : bench::package_trees()) {
    if (!wanted(trees, tree.name)) continue;
    const auto t0 = Clock::now();
    auto made = bench::make_package_repo(tree);
    if (const std::string* missing = std::get_if<std::string>(&made)) {
      std::printf("tree %.*s: skipped, %s\n", static_cast<int>(tree.name.size()), tree.name.data(), missing->c_str());
      std::fflush(stdout);
      continue;
    }
    const bench::ChangedRepo& repo = std::get<bench::ChangedRepo>(made);
    // The commit shows that the tree is the golden comparison's of that name.
    auto head = run_git(repo.root(), {"rev-parse", "HEAD"});
    if (!head) die("git rev-parse failed: " + head.error().display());
    std::printf("\ntree %.*s: %zu files, %zu changed in HEAD~1..HEAD, commit %.12s (setup %.1f s)\n",
                static_cast<int>(tree.name.size()), tree.name.data(), repo.files, repo.touched.size(),
                head->c_str(), ms_since(t0) / 1000.0);
    bench_repo(repo.root(), "HEAD~1..HEAD", reps, only);
  }
  return 0;
}

}  // namespace
}  // namespace vornask

int main(int argc, char** argv) {
  // As the module does when it is imported, so the peaks are the module's.
  vornask::cap_malloc_arenas();
  int reps = 5;
  std::optional<std::filesystem::path> repo;
  std::string range, only;
  std::vector<std::string> trees;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--reps") {
      reps = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--repo") {
      repo = argv[i + 1];
    } else if (flag == "--range") {
      range = argv[i + 1];
    } else if (flag == "--only") {
      only = argv[i + 1];
    } else if (flag == "--trees") {
      for (std::string_view name : vornask::split_at_char(argv[i + 1], ','))
        if (!name.empty()) trees.emplace_back(name);
    } else {
      std::fprintf(stderr,
                   "usage: runs_bench [--reps N] [--trees NAME,...] [--repo DIR --range RANGE] "
                   "[--only context|locate|impact]\n");
      return 2;
    }
  }
  if (repo && range.empty()) {
    std::fprintf(stderr, "runs_bench: --repo needs --range\n");
    return 2;
  }
  return vornask::bench_main(reps, repo, range, only, trees);
}
