// Selection from 100,000 scored fragments under budgets of 8,000 and 48,000
// tokens, with both objectives.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <random>

#include "select/select.hpp"
#include "rank/needs.hpp"

namespace vornask {
namespace {

// The maps and the changed set are keyed by ids of entries in fragments. run hands out pointers to
// these members, so a corpus has to outlive the selection that reads it.
struct Corpus {
  std::vector<Fragment> fragments;
  ScoreMap relevance;
  FragmentIdSet changed;
  std::vector<Need> needs;
  ScoreMap line_weights;
};

// `files` files of 10 fragments; identifiers drawn from a vocabulary of 5,000
// words; 20 changed fragments in 5 files; 300 needs.
Corpus make_corpus(int files) {
  return [files] {
    Corpus c;
    std::mt19937_64 rng(42);
    std::vector<std::string> vocab;
    for (int i = 0; i < 5000; ++i) vocab.push_back("ident_" + std::to_string(i));
    // The upper bound of word is the last index of the 5000-word vocabulary; the two must change
    // together.
    std::uniform_int_distribution<int> word(0, 4999), tokens(40, 600), nid(5, 30);
    std::exponential_distribution<double> score(8.0);
    for (int file = 0; file < files; ++file) {
      // One path string is made per file and passed to the ids of its ten fragments.
      auto path = make_shared_str("/repo/pkg" + std::to_string(file % 97) + "/mod" + std::to_string(file) + ".py");
      for (int k = 0; k < 10; ++k) {
        Fragment f;
        f.id = fragment_id(path, static_cast<std::uint32_t>(k * 50 + 1), static_cast<std::uint32_t>(k * 50 + 40));
        f.symbol = "fn_" + std::to_string(file) + "_" + std::to_string(k);
        f.content = make_shared_str("def f():\n    pass\n");
        int n = nid(rng);
        StringSet idents;
        // A word drawn twice is stored once, so a fragment can have fewer than n identifiers.
        for (int i = 0; i < n; ++i) idents.insert(vocab[static_cast<std::size_t>(word(rng))]);
        f.identifiers = idents;
        f.token_count = static_cast<std::uint32_t>(tokens(rng));
        f.kind = k == 9 ? FragmentKind::FunctionSignature : FragmentKind::Function;
        c.relevance[f.id] = score(rng);
        // Four fragments in each of the first five files give the 20 changed ones, with line
        // weights from 1.0 to 4.0.
        if (file < 5 && k < 4) {
          c.changed.insert(f.id);
          c.line_weights[f.id] = 1.0 + k;
        }
        c.fragments.push_back(std::move(f));
      }
    }
    for (int i = 0; i < 300; ++i) {
      Need n;
      // The test for 10 comes first, so i = 70 is an impact and i = 7 a test. Of the 300 needs, 30
      // are impacts, 38 tests and 232 definitions.
      n.kind = i % 10 == 0 ? "impact" : i % 7 == 0 ? "test" : "definition";
      n.name = vocab[static_cast<std::size_t>(word(rng))];
      n.weight = 0.5 + (i % 5) * 0.1;
      c.needs.push_back(std::move(n));
    }
    return c;
  }();
}

const Corpus& corpus(int files) {
  // Repeated calls for one size reuse its corpus, and the returned reference stays valid as the
  // map grows.
  static std::map<int, Corpus> cache;
  auto it = cache.find(files);
  if (it == cache.end()) it = cache.emplace(files, make_corpus(files)).first;
  return it->second;
}

void run(benchmark::State& state, bool boltzmann) {
  // A second argument of zero or less means 10000 files. The corpus is fetched before the timed
  // loop, so building it is not measured.
  const auto& c = corpus(state.range(1) > 0 ? static_cast<int>(state.range(1)) : 10000);
  SelectionInputs in;
  in.root = "/repo";
  in.fragments = &c.fragments;
  // All the fragments are candidates, so the selection has the whole corpus to choose from.
  in.candidates = &c.fragments;
  in.relevance = &c.relevance;
  in.changed_ids = &c.changed;
  in.needs = &c.needs;
  in.line_weights = &c.line_weights;
  in.budget = static_cast<std::uint32_t>(state.range(0));
  in.boltzmann = boltzmann;
  std::size_t selected = 0;
  for (auto _ : state) {
    auto out = run_selection(in);
    selected = out.fragments.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["selected"] = static_cast<double>(selected);
  state.counters["fragments"] = static_cast<double>(c.fragments.size());
}

void BM_SelectSubmodular(benchmark::State& state) { run(state, false); }
void BM_SelectBoltzmann(benchmark::State& state) { run(state, true); }

// Second argument: files of 10 fragments (10,000 files = 100,000 fragments; the
// smaller corpora show how the time grows with the number of fragments).
BENCHMARK(BM_SelectSubmodular)
    ->Args({8000, 10000})
    ->Args({48000, 10000})
    ->Args({48000, 2500})
    ->Args({48000, 5000})
    ->Unit(benchmark::kMillisecond);
// The same argument pairs as above, so the two objectives can be compared row by row.
BENCHMARK(BM_SelectBoltzmann)
    ->Args({8000, 10000})
    ->Args({48000, 10000})
    ->Args({48000, 2500})
    ->Args({48000, 5000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornask

BENCHMARK_MAIN();
