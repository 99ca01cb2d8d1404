// Edge builders over the tracked files of a real repository, each alone:
// the median wall and CPU time of a build, the entries it hands the driver
// and the time per entry, so builders of different languages compare by
// what one entry costs. The files are cut as a run cuts them (absolute
// paths, the repository as the root), in path order; each build is made
// once to warm up (the file facts and parse-status caches, the page cache),
// then `--reps` times.
//
// Usage: builders_bench --repo DIR [--builder NAME,...] [--ext .kt,.java,...] [--reps N] [--threads N]
// (default builders: every one that adds an entry; threads: 1). The digest
// column is a hash of the entries in sorted order, so two builds of the
// engine can be told to build the same pairs with the same weights.
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <time.h>

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "edges/mod.hpp"
#include "git/git.hpp"
#include "intake/parsers/mod.hpp"
#include "support/measure.hpp"

namespace vornask {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void builders_die(const std::string& what) {
  std::fprintf(stderr, "builders_bench: %s\n", what.c_str());
  std::exit(1);
}

double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double builders_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<std::string> comma_list(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view part : split_at_char(s, ','))
    if (!part.empty()) out.emplace_back(part);
  return out;
}

struct Options {
  fs::path repo;
  std::vector<std::string> builders, exts;
  int reps = 5;
  int threads = 1;
};

Options read_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) builders_die("missing value after " + std::string(a));
    const std::string_view v = argv[++i];
    if (a == "--repo") {
      o.repo = fs::absolute(fs::path(std::string(v)));
    } else if (a == "--builder") {
      o.builders = comma_list(v);
    } else if (a == "--ext") {
      o.exts = comma_list(v);
    } else if (a == "--reps") {
      o.reps = std::max(1, std::atoi(std::string(v).c_str()));
    } else if (a == "--threads") {
      o.threads = std::max(1, std::atoi(std::string(v).c_str()));
    } else {
      builders_die("unknown option " + std::string(a));
    }
  }
  if (o.repo.empty()) builders_die("--repo DIR is required");
  return o;
}

std::vector<Fragment> repo_fragments(const Options& o) {
  auto listed = run_git_lines(o.repo, {"ls-files", "-z"});
  if (!listed) builders_die("git ls-files failed in " + o.repo.string());
  std::vector<std::string> files;
  for (const std::string& rel : *listed) {
    const std::string ext = fs::path(rel).extension().string();
    if (o.exts.empty() || std::find(o.exts.begin(), o.exts.end(), ext) != o.exts.end())
      files.push_back((o.repo / rel).string());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::vector<Fragment>> parsed(files.size());
  tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t k) {
    std::error_code ec;
    if (!fs::is_regular_file(files[k], ec) || fs::file_size(files[k], ec) > (1u << 20)) return;
    std::ifstream in(files[k], std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    parsed[k] = parse_with_strategies(std::make_shared<const std::string>(files[k]), text);
    for (Fragment& f : parsed[k]) f.token_count = static_cast<std::uint32_t>(f.content->size() / 4);
  });
  std::vector<Fragment> out;
  for (auto& p : parsed) std::move(p.begin(), p.end(), std::back_inserter(out));
  std::fprintf(stderr, "%zu files, %zu fragments\n", files.size(), out.size());
  return out;
}

// The entries as (source, target, weight) lines in sorted order, hashed;
// the links are expanded on the way.
std::uint64_t entries_digest(BuilderPairs& copy) {
  if (!copy.linked.empty()) copy.expand();
  std::vector<std::string> lines;
  lines.reserve(copy.map.size());
  auto id_text = [&](std::uint32_t n) {
    const FragmentId& id = copy.map.id(n);
    return id.path() + ":" + std::to_string(id.start_line()) + "-" + std::to_string(id.end_line());
  };
  for (const EdgeMap::Entry& e : copy.map)
    lines.push_back(id_text(e.source) + " " + id_text(e.target) + " " +
                    std::to_string(std::bit_cast<std::uint64_t>(e.weight)));
  std::sort(lines.begin(), lines.end());
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  for (const std::string& l : lines) XXH3_64bits_update(state, l.data(), l.size() + 1);
  const std::uint64_t digest = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  return digest;
}

}  // namespace
}  // namespace vornask

int main(int argc, char** argv) {
  using namespace vornask;
  const Options o = read_options(argc, argv);
  const std::vector<Fragment> fragments = repo_fragments(o);
  const std::string root = o.repo.string();
  tbb::task_arena arena(o.threads);
  std::printf("%-14s %10s %10s %10s %12s %18s\n", "builder", "wall_ms", "cpu_ms", "entries", "us/entry", "digest");
  for (auto& entry : all_builder_entries()) {
    const std::string name(entry.builder->name());
    if (!o.builders.empty() && std::find(o.builders.begin(), o.builders.end(), name) == o.builders.end()) continue;
    std::size_t entries = 0;
    std::uint64_t digest = 0;
    std::vector<double> walls, cpus;
    for (int r = 0; r <= o.reps; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = cpu_ms();
      BuilderPairs built;
      arena.execute([&] { built = entry.builder->build_pairs(fragments, root); });
      entries = built.size();
      if (r == 0) {  // the warm-up
        digest = entries_digest(built);
        continue;
      }
      walls.push_back(bench::ms_since(t0));
      cpus.push_back(cpu_ms() - c0);
    }
    if (entries == 0 && o.builders.empty()) continue;
    const double cpu = builders_median(cpus);
    std::printf("%-14s %10.1f %10.1f %10zu %12.3f %18" PRIx64 "\n", name.c_str(), builders_median(walls), cpu, entries,
                entries ? cpu * 1e3 / static_cast<double>(entries) : 0.0, digest);
  }
  return 0;
}
