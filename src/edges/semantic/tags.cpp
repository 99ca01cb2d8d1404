#include "edges/semantic/tags.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/blocked_range.h>

#include "edges/weights.hpp"

namespace vornask {

namespace {

constexpr std::string_view kGenericIdentifiers =
    "self this cls super def fn func function lambda return none null nil undefined true false void var let "
    "const val new class struct enum interface impl trait type import from export package module use pub public "
    "private protected static final async await yield int str bool float double char string object any";

}  // namespace

const StringSet& generic_identifier_stopwords() {
  static const StringSet set = [] {
    StringSet s;
    std::size_t i = 0;
    while (i < kGenericIdentifiers.size()) {
      std::size_t j = kGenericIdentifiers.find(' ', i);
      if (j == std::string_view::npos) j = kGenericIdentifiers.size();
      if (j > i) s.emplace(kGenericIdentifiers.substr(i, j - i));
      i = j + 1;
    }
    return s;
  }();
  return set;
}

EdgeMap TagsEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view /*root*/) const {
  const StringSet& stop = generic_identifier_stopwords();
  const StringSet& code = code_extensions();
  const std::size_t n = fragments.size();

  // Every (identifier, fragment) occurrence, sorted so that each identifier's
  // occurrences sit together in fragment order. Sorting instead of hashing
  // into per-identifier lists keeps this parallel and light on memory.
  struct Occurrence {
    std::uint64_t hash;
    const std::string* ident;
    std::uint32_t fragment;
  };
  tbb::enumerable_thread_specific<std::vector<Occurrence>> local;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 512), [&](const tbb::blocked_range<std::size_t>& r) {
    auto& out = local.local();
    const std::string* last_path = nullptr;
    bool is_code = false;
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const Fragment& f = fragments[i];
      if (!last_path || f.id.path() != *last_path) {
        last_path = &f.id.path();
        is_code = code.contains(lowercase_extension(std::string_view(*last_path)));
      }
      for (const auto& ident : f.identifiers) {
        // Identifier sets hold lower-cased text already.
        // No generic word is longer than nine bytes: skip the lookup for longer ones.
        if (ident.size() < 3 || (is_code && ident.size() <= 9 && stop.contains(ident))) continue;
        out.push_back({fixed_string_hash(ident), &ident, static_cast<std::uint32_t>(i)});
      }
    }
  });
  std::vector<Occurrence> occ;
  {
    std::size_t total = 0;
    for (auto& v : local) total += v.size();
    occ.reserve(total);
    for (auto& v : local) {
      occ.insert(occ.end(), v.begin(), v.end());
      std::vector<Occurrence>().swap(v);
    }
  }
  tbb::parallel_sort(occ.begin(), occ.end(), [](const Occurrence& a, const Occurrence& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.fragment < b.fragment;
  });

  // Runs of one identifier with 2 to 5 occurrences in at least two files.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  auto link_run = [&](const Occurrence* run, std::size_t count) {
    if (count < 2 || count > 5) return;
    for (std::size_t a = 0; a < count; ++a)
      for (std::size_t b = a + 1; b < count; ++b)
        if (fragments[run[a].fragment].id.path() != fragments[run[b].fragment].id.path())
          pairs.emplace_back(run[a].fragment, run[b].fragment);
  };
  for (std::size_t i = 0; i < occ.size();) {
    std::size_t j = i + 1;
    bool collision = false;
    while (j < occ.size() && occ[j].hash == occ[i].hash) {
      collision = collision || *occ[j].ident != *occ[i].ident;
      ++j;
    }
    if (!collision) {
      link_run(&occ[i], j - i);
    } else {
      // Two identifiers share a hash: split the run by text, keeping fragment order.
      std::stable_sort(occ.begin() + static_cast<std::ptrdiff_t>(i), occ.begin() + static_cast<std::ptrdiff_t>(j),
                       [](const Occurrence& a, const Occurrence& b) { return *a.ident < *b.ident; });
      for (std::size_t k = i; k < j;) {
        std::size_t e = k + 1;
        while (e < j && *occ[e].ident == *occ[k].ident) ++e;
        link_run(&occ[k], e - k);
        k = e;
      }
    }
    i = j;
  }
  EdgeMap edges(fragments);
  edges.reserve(pairs.size() * 2);
  EdgeChargeCheckpoint checkpoint(256);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (!checkpoint.go_on(i, edges)) return edges;
    add_weighted_edge(edges, fragments[pairs[i].first], fragments[pairs[i].second], edge_weight::SHARED_TAG.forward,
                      edge_weight::SHARED_TAG.reverse_factor);
  }
  return edges;
}

}  // namespace vornask
