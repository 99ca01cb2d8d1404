// Throughput of the per-fragment helpers that every run applies to all of
// its fragments: identifier sets, fragment ids, and mapping hunks to fragments.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/core.hpp"
#include "base/types.hpp"

namespace fs = std::filesystem;

namespace {

// About 8 MiB of real Python source, cut into 200-line pieces.
const std::vector<std::string>& corpus() {
  // Built once, on the first call, and shared by the identifier benchmarks.
  static const std::vector<std::string> pieces = [] {
    std::vector<std::string> out;
    std::size_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it("/usr/lib/python3.11", ec), end; it != end && total < (8u << 20);
         it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec) || it->path().extension() != ".py") continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      if (!vornask::is_valid_utf8(text)) continue;
      total += text.size();
      std::size_t pos = 0;
      // Each search starts one past the newline found before, so after up to 200 hits the piece
      // ends just before a newline. That newline is dropped and the next piece starts after it.
      while (pos < text.size()) {
        std::size_t end = pos;
        for (int l = 0; l < 200 && end != std::string::npos; ++l) end = text.find('\n', end + 1);
        // Too few newlines were left, so the rest of the file becomes the last piece, and pos then
        // passes the end and stops the loop.
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
      }
    }
    return out;
  }();
  return pieces;
}

// Throughput of one way of taking each piece's identifiers.
template <class Take>
void identifier_sets(benchmark::State& state, const Take& take) {
  const auto& pieces = corpus();
  // Summed before the timed loop, so the loop holds just the calls being measured.
  std::size_t bytes = 0;
  for (auto& p : pieces) bytes += p.size();
  for (auto _ : state) {
    std::size_t n = 0;
    for (auto& p : pieces) n += take(p).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_IdentifierSets(benchmark::State& state) {
  identifier_sets(state, [](const std::string& p) {
    return vornask::collect_regex_matches(p, vornask::TOKEN_LENGTH_LIMITS.identifier_min_len);
  });
}
BENCHMARK(BM_IdentifierSets)->Unit(benchmark::kMillisecond);

// What every fragment pays: the same words, frozen into its own set.
void BM_FrozenIdentifierSets(benchmark::State& state) {
  identifier_sets(state, [](const std::string& p) {
    return vornask::frozen_regex_matches(p, vornask::TOKEN_LENGTH_LIMITS.identifier_min_len);
  });
}
BENCHMARK(BM_FrozenIdentifierSets)->Unit(benchmark::kMillisecond);

void BM_FragmentIds(benchmark::State& state) {
  // The path is made once outside the loop, which leaves its cost out of the time per id.
  auto path = vornask::make_shared_str("/home/user/project/src/module/subpackage/file_name.py");
  std::uint32_t i = 0;
  for (auto _ : state) {
    // The line range moves on with each round, so successive ids differ and their hashes cannot be
    // reused.
    auto id = vornask::fragment_id(path, i, i + 40);
    benchmark::DoNotOptimize(id.hash());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FragmentIds);

// 2,000 files of 50 fragments each, one hunk per file.
void BM_FragmentsForHunks(benchmark::State& state) {
  // All inputs are built before timing starts.
  std::vector<vornask::Fragment> frags;
  std::vector<vornask::ChangedLineRange> ranges;
  std::vector<vornask::SharedStr> paths;
  for (int f = 0; f < 2000; ++f) paths.push_back(vornask::make_shared_str("src/file" + std::to_string(f) + ".py"));
  for (int f = 0; f < 2000; ++f) {
    for (std::uint32_t k = 0; k < 50; ++k) {
      vornask::Fragment fr;
      fr.id = vornask::fragment_id(paths[f], k * 20 + 1, k * 20 + 15);
      fr.kind = k % 10 == 0 ? vornask::FragmentKind::Class : vornask::FragmentKind::Function;
      frags.push_back(std::move(fr));
    }
    ranges.push_back({*paths[f], static_cast<std::uint32_t>(f % 900 + 3), static_cast<std::uint32_t>(f % 900 + 8)});
  }
  for (auto _ : state) benchmark::DoNotOptimize(vornask::fragments_for_line_ranges(ranges, frags).size());
  // The rate is in fragments, 100,000 for each iteration, not in hunks.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frags.size()));
}
BENCHMARK(BM_FragmentsForHunks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
