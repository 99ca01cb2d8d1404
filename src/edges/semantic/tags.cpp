#include "edges/semantic/tags.hpp"

#include <tbb/parallel_sort.h>

#include <algorithm>

#include "edges/sharded.hpp"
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
  // into per-identifier lists keeps this parallel and light on memory: each
  // fragment's occurrences are counted first and then written once, in place,
  // in 16 bytes each (the identifier is its place in its fragment's set).
  struct Occurrence {
    std::uint64_t hash;
    std::uint32_t fragment;
    std::uint32_t at;
  };
  static_assert(sizeof(Occurrence) == 16);
  auto ident_of = [&](const Occurrence& o) { return fragments[o.fragment].identifiers.at(o.at); };
  // Whether a fragment's file is code, where the generic words are skipped.
  std::vector<std::uint8_t> in_code(n);
  {
    const std::string* last_path = nullptr;
    bool is_code = false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& path = fragments[i].id.path();
      if (!last_path || path != *last_path) {
        last_path = &path;
        is_code = code.contains(lowercase_extension(std::string_view(path)));
      }
      in_code[i] = is_code;
    }
  }
  // Identifier sets hold lower-cased text already. No generic word is longer
  // than nine bytes: longer ones skip the lookup.
  auto tagged = [&](std::string_view ident, std::size_t i) {
    return ident.size() >= 3 && !(in_code[i] && ident.size() <= 9 && stop.contains(ident));
  };
  std::vector<std::size_t> offset(n + 1, 0);
  if (!sharded_for_each(n, 512, [&](std::size_t i) {
    std::size_t count = 0;
    for (std::string_view ident : fragments[i].identifiers) count += tagged(ident, i) ? 1 : 0;
    offset[i + 1] = count;
  })) return EdgeMap();
  for (std::size_t i = 0; i < n; ++i) offset[i + 1] += offset[i];
  std::vector<Occurrence> occ(offset[n]);
  if (!sharded_for_each(n, 512, [&](std::size_t i) {
    Occurrence* out = occ.data() + offset[i];
    std::uint32_t at = 0;
    for (std::string_view ident : fragments[i].identifiers) {
      if (tagged(ident, i)) *out++ = {fixed_string_hash(ident), static_cast<std::uint32_t>(i), at};
      ++at;
    }
  })) return EdgeMap();
  std::vector<std::size_t>().swap(offset);
  tbb::parallel_sort(occ.begin(), occ.end(), [](const Occurrence& a, const Occurrence& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.fragment < b.fragment;
  });

  // Runs of one identifier with 2 to 5 occurrences in at least two files.
  // The runs are read in parallel, in pieces that start where a run starts,
  // and the pieces' pairs joined in order.
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  auto link_run = [&](const Occurrence* run, std::size_t count, Pairs& pairs) {
    if (count < 2 || count > 5) return;
    for (std::size_t a = 0; a < count; ++a)
      for (std::size_t b = a + 1; b < count; ++b)
        if (fragments[run[a].fragment].id.path() != fragments[run[b].fragment].id.path())
          pairs.emplace_back(run[a].fragment, run[b].fragment);
  };
  auto link_runs = [&](std::size_t first, std::size_t last, Pairs& pairs) {
    for (std::size_t i = first; i < last;) {
      std::size_t j = i + 1;
      bool collision = false;
      while (j < last && occ[j].hash == occ[i].hash) {
        collision = collision || ident_of(occ[j]) != ident_of(occ[i]);
        ++j;
      }
      if (!collision) {
        link_run(&occ[i], j - i, pairs);
      } else {
        // Two identifiers share a hash: split the run by text, keeping fragment order.
        std::stable_sort(occ.begin() + static_cast<std::ptrdiff_t>(i), occ.begin() + static_cast<std::ptrdiff_t>(j),
                         [&](const Occurrence& a, const Occurrence& b) { return ident_of(a) < ident_of(b); });
        for (std::size_t k = i; k < j;) {
          std::size_t e = k + 1;
          while (e < j && ident_of(occ[e]) == ident_of(occ[k])) ++e;
          link_run(&occ[k], e - k, pairs);
          k = e;
        }
      }
      i = j;
    }
  };
  constexpr std::size_t kTagsPieceSize = 1 << 15;
  std::vector<std::size_t> piece_begin;
  for (std::size_t at = 0; at < occ.size();) {
    piece_begin.push_back(at);
    at = std::min(occ.size(), at + kTagsPieceSize);
    while (at < occ.size() && occ[at].hash == occ[at - 1].hash) ++at;
  }
  piece_begin.push_back(occ.size());
  std::vector<Pairs> piece_pairs(piece_begin.size() - 1);
  if (!sharded_for_each(piece_pairs.size(), 1,
                   [&](std::size_t k) { link_runs(piece_begin[k], piece_begin[k + 1], piece_pairs[k]); })) return EdgeMap();
  std::vector<Occurrence>().swap(occ);
  Pairs pairs;
  {
    std::size_t total = 0;
    for (const Pairs& p : piece_pairs) total += p.size();
    pairs.reserve(total);
    for (Pairs& p : piece_pairs) {
      pairs.insert(pairs.end(), p.begin(), p.end());
      Pairs().swap(p);
    }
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
