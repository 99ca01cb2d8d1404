// Edge building and related-file discovery over a real tree: the Python
// standard library and the system headers, copied into a scratch git
// repository with some history. Reports each builder alone and the whole
// driver, on one thread and on all threads, and discovery with a cold and a
// warm term cache.
#include <benchmark/benchmark.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/real_code.hpp"
#include "edges/discovery.hpp"
#include "edges/mod.hpp"
#include "git/git.hpp"
#include "intake/parsers/mod.hpp"

namespace vornask {
namespace {

namespace fs = std::filesystem;

struct Tree {
  fs::path root;
  fs::path cache_root;
  std::vector<std::string> files;  // full paths
  std::vector<Fragment> fragments;
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(cache_root, ec);
  }
};

void must_git(const fs::path& root, const std::vector<std::string>& args) {
  if (!run_git(root, args)) {
    std::fprintf(stderr, "git %s failed\n", args.front().c_str());
    std::abort();
  }
}

using bench::copy_tree;

Tree& tree() {
  static Tree t = [] {
    Tree t;
    char tmpl[] = "/tmp/vornask-edges-bench-XXXXXX";
    t.root = ::mkdtemp(tmpl);
    char ctmpl[] = "/tmp/vornask-edges-cache-XXXXXX";
    t.cache_root = ::mkdtemp(ctmpl);
    copy_tree("/usr/lib/python3.11", t.root / "python", ".py", 8);
    copy_tree("/usr/include", t.root / "include", ".h", 2);
    for (auto& e : fs::recursive_directory_iterator(t.root))
      if (e.is_regular_file()) t.files.push_back(e.path().string());
    std::sort(t.files.begin(), t.files.end());
    must_git(t.root, {"init", "-q"});
    must_git(t.root, {"config", "user.name", "bench"});
    must_git(t.root, {"config", "user.email", "bench@example.com"});
    must_git(t.root, {"add", "-A"});
    must_git(t.root, {"commit", "-q", "-m", "import"});
    // Some history for the co-change builder: small groups of files that change together.
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> pick(0, t.files.size() - 1);
    std::vector<std::size_t> group;
    for (int c = 0; c < 40; ++c) {
      if (c % 4 == 0) {
        group.clear();
        for (int k = 0; k < 8; ++k) group.push_back(pick(rng));
      }
      for (std::size_t i : group) std::ofstream(t.files[i], std::ios::app) << "\n";
      must_git(t.root, {"commit", "-q", "-a", "-m", "change " + std::to_string(c)});
    }
    for (const std::string& f : t.files) {
      std::ifstream in(f, std::ios::binary);
      std::string text{std::istreambuf_iterator<char>(in), {}};
      auto path = std::make_shared<const std::string>(f);
      for (Fragment& frag : parse_with_strategies(path, text)) {
        frag.token_count = static_cast<std::uint32_t>(frag.content->size() / 4);
        t.fragments.push_back(std::move(frag));
      }
    }
    std::fprintf(stderr, "tree: %zu files, %zu fragments\n", t.files.size(), t.fragments.size());
    return t;
  }();
  return t;
}

int all_threads() { return tbb::info::default_concurrency(); }

template <class F>
void in_arena(int threads, F&& f) {
  tbb::task_arena arena(threads);
  arena.execute(std::forward<F>(f));
}

void BM_Builder(benchmark::State& state, std::string name) {
  Tree& t = tree();
  std::unique_ptr<EdgeBuilder> builder;
  for (auto& e : all_builder_entries())
    if (e.builder->name() == name) builder = std::move(e.builder);
  // The driver skips the similarity group above 2000 fragments; time it on
  // the largest run it does build.
  std::span<const Fragment> fragments = t.fragments;
  if (name == "lexical") fragments = fragments.first(std::min<std::size_t>(2000, fragments.size()));
  const int threads = state.range(0) == 0 ? all_threads() : 1;
  std::size_t edges = 0;
  for (auto _ : state) {
    in_arena(threads, [&] { edges = builder->build(fragments, t.root.string()).size(); });
  }
  state.counters["edges"] = static_cast<double>(edges);
  state.counters["fragments"] = static_cast<double>(fragments.size());
  state.SetLabel(threads == 1 ? "1 thread" : std::to_string(threads) + " threads");
}

void BM_BuildEdges(benchmark::State& state) {
  Tree& t = tree();
  const int threads = state.range(0) == 0 ? all_threads() : 1;
  const bool large = t.fragments.size() > 2000;
  std::size_t edges = 0;
  for (auto _ : state) {
    in_arena(threads, [&] {
      auto governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
      edges = build_edges(t.fragments, t.root.string(), large, governor).edges.size();
    });
  }
  state.counters["final_edges"] = static_cast<double>(edges);
  state.SetLabel(threads == 1 ? "1 thread" : std::to_string(threads) + " threads");
}

std::unique_ptr<DiscoveryContext> discovery_context(const Tree& t) {
  auto ctx = std::make_unique<DiscoveryContext>();
  ctx->root = t.root.string();
  ctx->candidate_files = t.files;
  ctx->changed_files = {t.files[t.files.size() / 3], t.files[t.files.size() / 2]};
  ctx->diff_text = "+    def parse_header(self, stream, encoding):\n+        return decode_header(stream)\n";
  ctx->signal_terms = collect_regex_matches(ctx->diff_text, 3);
  return ctx;
}

// Times `run` (which makes a fresh context) with a cold term cache (emptied
// before every iteration) or a warm one (filled once beforehand).
template <class Run>
void with_term_cache(benchmark::State& state, const char* name, Run run) {
  Tree& t = tree();
  const bool warm = state.range(0) == 1;
  fs::path cache = t.cache_root / (std::string(name) + (warm ? "-warm" : "-cold"));
  setenv("VORNASK_TOKEN_CACHE_DIR", cache.c_str(), 1);
  if (warm) (void)discovery_context(t)->corpus();
  std::size_t found = 0;
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      std::error_code ec;
      fs::remove_all(cache, ec);
      state.ResumeTiming();
    }
    found = run(*discovery_context(t));
  }
  unsetenv("VORNASK_TOKEN_CACHE_DIR");
  state.counters["found"] = static_cast<double>(found);
  state.SetLabel(warm ? "warm cache" : "cold cache");
}

void BM_Discovery(benchmark::State& state) {
  EnsembleStrategy ensemble = discovery_strategies(1, true);
  with_term_cache(state, "discovery", [&](const DiscoveryContext& ctx) { return ensemble.discover_tagged(ctx).paths.size(); });
}

void BM_Corpus(benchmark::State& state) {
  with_term_cache(state, "corpus", [](const DiscoveryContext& ctx) { return ctx.corpus().size(); });
}

const bool registered = [] {
  auto twice = [](benchmark::internal::Benchmark* b, const char* arg) {
    b->ArgName(arg)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  std::vector<std::string> names;
  for (auto& e : all_builder_entries()) names.push_back(e.builder->name());
  // threads:1 is one thread, threads:0 all of them.
  for (const std::string& n : names)
    twice(benchmark::RegisterBenchmark(("builder/" + n).c_str(), BM_Builder, n)->Arg(1)->Arg(0), "threads");
  twice(benchmark::RegisterBenchmark("build_edges", BM_BuildEdges)->Arg(1)->Arg(0), "threads");
  twice(benchmark::RegisterBenchmark("term_corpus", BM_Corpus)->Arg(0)->Arg(1), "warm");
  twice(benchmark::RegisterBenchmark("discovery", BM_Discovery)->Arg(0)->Arg(1), "warm");
  return true;
}();

}  // namespace
}  // namespace vornask

BENCHMARK_MAIN();
