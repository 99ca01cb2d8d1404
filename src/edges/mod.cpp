#include "edges/mod.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "edges/builders.hpp"
#include "config/effective_config.hpp"
#include "lang/languages.hpp"
#include "base/text.hpp"

namespace vornask {

namespace {

constexpr std::array<std::string_view, EDGE_CATEGORY_COUNT> kCategoryNames = {
    "semantic", "structural", "sibling",  "config",    "config_generic",
    "document", "similarity", "history", "test_edge", "generic"};

// A builder's name is its type's name without the "EdgeBuilder" ending,
// lower-cased: users already name builders that way, so the table cannot drift
// from it.
constexpr bool registry_name_follows_type(std::string_view type, std::string_view name) {
  constexpr std::string_view suffix = "EdgeBuilder";
  while (type.ends_with(suffix)) type.remove_suffix(suffix.size());
  if (type.size() != name.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (ascii_lower(type[i]) != name[i]) return false;
  }
  return true;
}

#define EDGE_BUILDER(group, Type, name, category, shape, ...) \
  static_assert(registry_name_follows_type(#Type, name), #Type "'s name is not its type's name");
#include "edges/builders.def"

enum class RegistryIndex : std::size_t {
#define EDGE_BUILDER(group, Type, name, category, shape, ...) Type,
#include "edges/builders.def"
};

#define EDGE_BUILDER(group, Type, name, category, shape, ...) \
  constexpr BuilderKind kRegistryKindsOf##Type[] = {__VA_ARGS__};
#define TABLE_KIND(constant, kind, forward, reverse_factor) BuilderKind{kind, KindWeighing::Table},
#define FIXED_KIND(constant, kind, forward, reverse_factor) BuilderKind{kind, KindWeighing::Fixed},
#define CODED_KIND(constant, kind) BuilderKind{kind, KindWeighing::Coded},
#include "edges/builders.def"

template <class Builder>
std::unique_ptr<EdgeBuilder> registry_make() {
  static_assert(sizeof(Builder) == sizeof(EdgeBuilder), "an edge builder holds no data");
  return std::make_unique<Builder>();
}

#define VORNASK_REGISTRY_FALLBACK_BUILDS false
#define VORNASK_REGISTRY_FALLBACK_DISCOVERS false
#define VORNASK_REGISTRY_FALLBACK_FALLBACK true

// The registry: the builder table's rows, in its order.
constexpr BuilderRow kRegistry[] = {
#define EDGE_BUILDER(group, Type, name, category, shape, ...)                                        \
  {#group, name, EdgeCategory::category, VORNASK_REGISTRY_FALLBACK_##shape, kRegistryKindsOf##Type, \
   &registry_make<Type>},
#include "edges/builders.def"
};

#undef VORNASK_REGISTRY_FALLBACK_BUILDS
#undef VORNASK_REGISTRY_FALLBACK_DISCOVERS
#undef VORNASK_REGISTRY_FALLBACK_FALLBACK

StringSet disabled_builder_names() {
  StringSet out;
  auto value = env_text("VORNASK_DISABLE_BUILDERS");
  if (!value) return out;
  std::string_view rest = *value;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view piece = trim_unicode_white_space(rest.substr(0, comma));
    if (!piece.empty()) {
      out.insert(ascii_lowercase(piece));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<BuilderEntry> entries_of(bool skip_heavy) {
  const StringSet disabled = disabled_builder_names();
  std::vector<BuilderEntry> out;
  for (const BuilderRow& row : kRegistry) {
    if (skip_heavy && (row.group == "similarity" || row.group == "history")) continue;
    if (disabled.contains(row.name)) continue;
    out.push_back(BuilderEntry{row.make(), row.group});
  }
  return out;
}

bool has_extension(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  return dot != std::string_view::npos && dot != 0;
}

bool never_covered_key(std::string_view key) {
  static const StringSet set = {".tf",  ".tfvars", ".prisma", ".scss", ".sass", ".less",  ".yaml",    ".json",
                                ".toml", ".proto", ".css",    ".hcl",  ".sql",  ".yml",   ".graphql", ".xml"};
  return set.contains(key);
}

std::uint64_t pack(std::uint32_t s, std::uint32_t t) { return (static_cast<std::uint64_t>(s) << 32) | t; }

struct PairRecord {
  std::uint32_t source;
  std::uint32_t target;
  EdgeCategory category;
};

// Orders `list` by source in place, in linear time, and returns where each
// source's run begins (n_nodes + 1 bounds). The order within a run is left
// as the permutation made it: every caller orders or selects a run itself.
std::vector<std::size_t> group_by_source(std::vector<WeightedEdge>& list, std::size_t n_nodes) {
  std::vector<std::size_t> begin(n_nodes + 1, 0);
  for (const WeightedEdge& e : list) ++begin[e.source + 1];
  for (std::size_t s = 0; s < n_nodes; ++s) begin[s + 1] += begin[s];
  std::vector<std::size_t> next(begin.begin(), begin.end() - 1);
  for (std::size_t b = 0; b < n_nodes; ++b) {
    while (next[b] < begin[b + 1]) {
      WeightedEdge v = list[next[b]];
      while (v.source != b) std::swap(v, list[next[v.source]++]);
      list[next[b]++] = v;
    }
  }
  return begin;
}

// The heavier of two out-edges of one source; the lighter target on a tie,
// so the order is total over a source's distinct targets.
bool heavier_out_edge(const WeightedEdge& a, const WeightedEdge& b) {
  if (a.weight != b.weight) return a.weight > b.weight;
  return a.target < b.target;
}

// Keeps, in place, the `cap` heaviest out-edges of each source of a list of
// distinct pairs: the set the first `cap` of each source sorted by weight
// would keep, found by selection instead. Sources come out ascending, each
// one's edges in no particular order.
void keep_heaviest_out_edges(std::vector<WeightedEdge>& list, std::size_t n_nodes, std::uint64_t cap) {
  std::vector<std::uint32_t> out(n_nodes, 0);
  bool over = false;
  for (const WeightedEdge& e : list) over = ++out[e.source] > cap || over;
  if (!over) return;
  const std::vector<std::size_t> begin = group_by_source(list, n_nodes);
  std::size_t kept = 0;
  for (std::size_t s = 0; s < n_nodes; ++s) {
    auto first = list.begin() + static_cast<std::ptrdiff_t>(begin[s]);
    auto last = list.begin() + static_cast<std::ptrdiff_t>(begin[s + 1]);
    if (static_cast<std::uint64_t>(last - first) > cap) {
      std::nth_element(first, first + static_cast<std::ptrdiff_t>(cap - 1), last, heavier_out_edge);
      last = first + static_cast<std::ptrdiff_t>(cap);
    }
    kept = static_cast<std::size_t>(std::move(first, last, list.begin() + static_cast<std::ptrdiff_t>(kept)) -
                                    list.begin());
  }
  list.resize(kept);
}

// "builder semantic/python[3]: 0.1s, 12 edges": the group tells where the
// builder runs, the name which of the group's builders took the time.
void write_trace(std::string_view group, std::string_view name, std::size_t index, double secs, std::size_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", secs < 0 ? 0.0 : secs);
  std::string line = "builder ";
  line += group;
  line += '/';
  line += name;
  line += '[';
  line += std::to_string(index);
  line += "]: ";
  line += buf;
  line += "s, ";
  line += std::to_string(n);
  line += " edges\n";
  // One call per line: stdio holds the stream lock for the whole write.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string_view edge_category_name(EdgeCategory category) noexcept {
  auto v = static_cast<std::size_t>(category);
  return v < kCategoryNames.size() ? kCategoryNames[v] : std::string_view("generic");
}

std::span<const BuilderRow> builder_registry() { return kRegistry; }

std::vector<BuilderEntry> run_builder_entries(bool large_run) { return entries_of(large_run); }
std::vector<BuilderEntry> all_builder_entries() { return entries_of(false); }

#define EDGE_BUILDER(group, Type, name, category, shape, ...) \
  const BuilderRow& Type::row() const { return kRegistry[static_cast<std::size_t>(RegistryIndex::Type)]; }
#include "edges/builders.def"

const CategoryScales& category_scales() {
  static const CategoryScales scales = [] {
    CategoryScales s;
    s.fill(1.0);
    return s;
  }();
  return scales;
}

std::pair<std::vector<FragmentId>, FragmentIdMap<std::uint32_t>> edge_nodes(std::span<const Fragment> fragments) {
  std::vector<FragmentId> nodes;
  nodes.reserve(fragments.size());
  for (const Fragment& f : fragments) nodes.push_back(f.id);
  if (nodes.size() > 2000)
    tbb::parallel_sort(nodes.begin(), nodes.end());
  else
    std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  FragmentIdMap<std::uint32_t> index;
  index.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i], static_cast<std::uint32_t>(i));
  return {std::move(nodes), std::move(index)};
}

void apply_fallback_rule(std::span<const Fragment> fragments, const std::vector<FragmentId>& nodes,
                         std::vector<EntryEdges>& entries, const std::vector<bool>& fallback) {
  // Number the distinct paths; nodes are sorted by path, so a file's nodes are adjacent.
  std::vector<std::uint32_t> file_of(nodes.size());
  std::vector<const std::string*> file_paths;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i == 0 || nodes[i].path() != nodes[i - 1].path()) file_paths.push_back(&nodes[i].path());
    file_of[i] = static_cast<std::uint32_t>(file_paths.size() - 1);
  }
  std::vector<char> covered(file_paths.size(), 0);
  for (std::size_t e = 0; e < entries.size(); ++e) {
    if (fallback[e] || entries[e].category != EdgeCategory::Semantic) continue;
    for (const Edge& edge : entries[e].edges) {
      covered[file_of[edge.source]] = 1;
      covered[file_of[edge.target]] = 1;
    }
  }
  StringMap<std::string> content_language;
  StringSet definition_paths;
  for (const Fragment& f : fragments) {
    const std::string& p = f.id.path();
    if (is_definition_kind(f.kind)) definition_paths.insert(p);
    if (f.id.start_line() != 1 || content_language.contains(p)) continue;
    auto name = file_name_component(p);
    if (!name || has_extension(*name)) continue;
    if (auto lang = language_for_path(p, *f.content)) content_language.emplace(p, std::move(*lang));
  }
  auto key_of = [&](const std::string& p) -> std::optional<std::string> {
    auto name = file_name_component(p);
    if (name && has_extension(*name)) return lowercase_extension(std::string_view(p));
    if (auto lang = language_of_file_name(p)) return lang;
    if (auto it = content_language.find(p); it != content_language.end()) return it->second;
    return std::nullopt;
  };
  StringSet covered_keys;
  for (std::size_t f = 0; f < file_paths.size(); ++f)
    if (covered[f])
      if (auto k = key_of(*file_paths[f])) covered_keys.insert(std::move(*k));
  // 0 unknown, 1 needs fallback edges, 2 covered.
  std::vector<char> needs(file_paths.size(), 0);
  auto file_needs = [&](std::uint32_t f) {
    if (needs[f] == 0) {
      const std::string& p = *file_paths[f];
      bool n = false;
      if (!covered[f]) {
        auto k = key_of(p);
        n = !k || never_covered_key(*k) || !covered_keys.contains(*k) || !definition_paths.contains(p);
      }
      needs[f] = n ? 1 : 2;
    }
    return needs[f] == 1;
  };
  for (std::size_t e = 0; e < entries.size(); ++e) {
    if (!fallback[e]) continue;
    auto& list = entries[e].edges;
    std::erase_if(list, [&](const Edge& edge) {
      return !file_needs(file_of[edge.source]) && !file_needs(file_of[edge.target]);
    });
  }
}

BuiltEdges finalize_edges(std::vector<FragmentId> nodes, FragmentIdMap<std::uint32_t> index,
                          std::vector<EntryEdges> entries, ResourceGovernor* governor) {
  // Past the deadline the edges are dropped, not finished: edges half way
  // through weighing and capping rank on weights no finished run gives.
  auto stopped = [governor] { return governor != nullptr && !poll_governor(*governor); };
  auto without_edges = [&] {
    BuiltEdges out;
    out.nodes = std::move(nodes);
    out.index = std::move(index);
    return out;
  };
  if (stopped()) return without_edges();
  const std::size_t n_nodes = nodes.size();
  std::array<std::optional<std::uint64_t>, EDGE_CATEGORY_COUNT> raw{};
  std::array<std::uint64_t, EDGE_CATEGORY_COUNT> deduped{};

  // Merge bookkeeping. Every pair counts once, under the first entry (in
  // registry order) that produced it; sorting (pair, entry) finds that entry.
  struct Occ {
    std::uint64_t key;
    std::uint32_t entry;
  };
  std::vector<Occ> occ;
  std::size_t total = 0;
  for (const EntryEdges& e : entries) total += e.edges.size();
  occ.reserve(total);
  for (std::size_t e = 0; e < entries.size(); ++e) {
    auto c = static_cast<std::size_t>(entries[e].category);
    raw[c] = raw[c].value_or(0) + entries[e].edges.size();
    for (const Edge& edge : entries[e].edges)
      occ.push_back({pack(edge.source, edge.target), static_cast<std::uint32_t>(e)});
  }
  auto occ_less = [](const Occ& a, const Occ& b) { return a.key != b.key ? a.key < b.key : a.entry < b.entry; };
  if (occ.size() > 2000)
    tbb::parallel_sort(occ.begin(), occ.end(), occ_less);
  else
    std::sort(occ.begin(), occ.end(), occ_less);

  std::vector<PairRecord> pairs;
  {
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < occ.size(); ++i) distinct += (i == 0 || occ[i].key != occ[i - 1].key) ? 1 : 0;
    pairs.reserve(distinct);
  }
  std::vector<std::uint32_t> in_degree(n_nodes, 0), out_degree(n_nodes, 0);
  for (std::size_t i = 0; i < occ.size(); ++i) {
    if (i > 0 && occ[i].key == occ[i - 1].key) continue;
    EdgeCategory c = entries[occ[i].entry].category;
    auto s = static_cast<std::uint32_t>(occ[i].key >> 32);
    auto t = static_cast<std::uint32_t>(occ[i].key);
    ++deduped[static_cast<std::size_t>(c)];
    ++in_degree[t];
    ++out_degree[s];
    pairs.push_back({s, t, c});
  }
  occ.clear();
  occ.shrink_to_fit();
  if (stopped()) return without_edges();

  // 1. Emission list, by category name.
  BuiltEdges out;
  auto& stats = out.statistics;
  for (std::size_t c = 0; c < EDGE_CATEGORY_COUNT; ++c)
    if (raw[c]) stats.edge_emissions_by_category.push_back({*raw[c], static_cast<EdgeCategory>(c), deduped[c]});
  std::sort(stats.edge_emissions_by_category.begin(), stats.edge_emissions_by_category.end(),
            [](const CategoryEmission& a, const CategoryEmission& b) {
              return edge_category_name(a.category) < edge_category_name(b.category);
            });

  // 2. The pair list is sorted by (source, target) already.
  // 3. Fan-out: distinct target files of each source's semantic pairs. Nodes
  // are sorted by path, so for one source the target files come in order.
  std::vector<std::uint32_t> file_of(n_nodes);
  {
    std::uint32_t f = 0;
    for (std::size_t i = 0; i < n_nodes; ++i) {
      if (i > 0 && nodes[i].path() != nodes[i - 1].path()) ++f;
      file_of[i] = f;
    }
  }
  std::vector<std::uint32_t> fan_out(n_nodes, 0);
  {
    std::uint32_t last_source = UINT32_MAX, last_file = UINT32_MAX;
    for (const PairRecord& p : pairs) {
      if (p.category != EdgeCategory::Semantic) continue;
      if (p.source != last_source) {
        last_source = p.source;
        last_file = UINT32_MAX;
      }
      if (file_of[p.target] != last_file) {
        last_file = file_of[p.target];
        ++fan_out[p.source];
      }
    }
  }

  // 4. Hub threshold: nearest-rank 95th percentile of the non-zero in-degrees.
  double hub_threshold = 0.0;
  {
    std::vector<std::uint32_t> degrees;
    for (std::uint32_t d : in_degree)
      if (d > 0) degrees.push_back(d);
    if (!degrees.empty()) {
      std::sort(degrees.begin(), degrees.end());
      std::size_t l = degrees.size();
      auto r = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(l)));
      std::size_t i = r == 0 ? 0 : r - 1;
      i = std::min(i, l - 1);
      hub_threshold = static_cast<double>(degrees[i]);
    }
  }

  // 5. The cap.
  const std::uint64_t cap = std::max<std::uint64_t>(1, max_edges_per_node());
  const double fanout_threshold = static_cast<double>(RUN_SIZE_LIMITS.edge_merge_min_count);

  auto category_of_pair = [&](std::uint32_t s, std::uint32_t t) {
    auto it = std::lower_bound(pairs.begin(), pairs.end(), pack(s, t),
                               [](const PairRecord& p, std::uint64_t k) { return pack(p.source, p.target) < k; });
    return it->category;
  };
  // 6. Weighting and the per-builder cap, one job per entry. From here on
  // every list is worked in place and the one before it freed: the edges of
  // a large run are the largest thing it holds.
  std::vector<std::vector<WeightedEdge>> kept(entries.size());
  tbb::parallel_for(std::size_t{0}, entries.size(), [&](std::size_t e) {
    EntryEdges& entry = entries[e];
    const bool own_strong = entry.category == EdgeCategory::Semantic || entry.category == EdgeCategory::Config ||
                            entry.category == EdgeCategory::TestEdge;
    std::vector<WeightedEdge> list;
    list.reserve(entry.edges.size());
    for (const Edge& edge : entry.edges) {
      EdgeCategory l = category_of_pair(edge.source, edge.target);
      double w = entry.scale * edge.weight;
      bool semantic = l == EdgeCategory::Semantic;
      if (!semantic && static_cast<double>(in_degree[edge.target]) > hub_threshold &&
          l != EdgeCategory::Structural && l != EdgeCategory::TestEdge)
        w = w / std::max(1.0, std::log(1.0 + static_cast<double>(in_degree[edge.target])));
      if (semantic) {
        auto f = static_cast<double>(fan_out[edge.source]);
        if (f >= fanout_threshold) w = w / std::sqrt(f);
      }
      bool strong = own_strong && edge.weight > 0.3;
      list.push_back({w, edge.source, edge.target, l, strong});
    }
    std::vector<Edge>().swap(entry.edges);
    keep_heaviest_out_edges(list, n_nodes, cap);
    kept[e] = std::move(list);
  });
  if (stopped()) return without_edges();

  // 7. Concatenate in entry order.
  std::vector<WeightedEdge> all;
  {
    std::size_t n = 0;
    for (auto& k : kept) n += k.size();
    all.reserve(n);
    for (auto& k : kept) {
      all.insert(all.end(), k.begin(), k.end());
      std::vector<WeightedEdge>().swap(k);
    }
    kept.clear();
  }

  // 8-9. One record per pair, the largest weight, strong when any copy is;
  // then the K heaviest out-edges of each source, heaviest first. Each
  // source's run is worked on its own, on the pool.
  {
    const std::vector<std::size_t> begin = group_by_source(all, n_nodes);
    std::vector<std::size_t> run_size(n_nodes, 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_nodes, 256), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t s = r.begin(); s != r.end(); ++s) {
        auto first = all.begin() + static_cast<std::ptrdiff_t>(begin[s]);
        auto last = all.begin() + static_cast<std::ptrdiff_t>(begin[s + 1]);
        if (first == last) continue;
        std::sort(first, last, [](const WeightedEdge& a, const WeightedEdge& b) { return a.target < b.target; });
        auto m = first;
        for (auto it = first + 1; it != last; ++it) {
          if (it->target == m->target) {
            m->weight = std::max(m->weight, it->weight);
            m->strong = m->strong || it->strong;
          } else {
            *++m = *it;
          }
        }
        last = m + 1;
        if (static_cast<std::uint64_t>(last - first) > cap) {
          std::nth_element(first, first + static_cast<std::ptrdiff_t>(cap - 1), last, heavier_out_edge);
          last = first + static_cast<std::ptrdiff_t>(cap);
        }
        std::sort(first, last, heavier_out_edge);
        run_size[s] = static_cast<std::size_t>(last - first);
      }
    });
    std::size_t m = 0;
    for (std::size_t s = 0; s < n_nodes; ++s) {
      auto first = all.begin() + static_cast<std::ptrdiff_t>(begin[s]);
      m = static_cast<std::size_t>(std::move(first, first + static_cast<std::ptrdiff_t>(run_size[s]),
                                             all.begin() + static_cast<std::ptrdiff_t>(m)) -
                                   all.begin());
    }
    all.resize(m);
  }
  std::vector<WeightedEdge>& final_edges = out.edges;
  final_edges = std::move(all);
  final_edges.shrink_to_fit();

  // 10. The governor's final edge count.
  if (governor) governor->set_final_edges(final_edges.size());

  // 11-12. Statistics.
  for (std::size_t i = 0; i < n_nodes; ++i)
    if (out_degree[i] > cap) stats.capped_nodes.insert(nodes[i]);
  stats.edges_before_cap = pairs.size();
  stats.edges_after_cap = final_edges.size();
  stats.edges_dropped_by_cap = stats.edges_before_cap - stats.edges_after_cap;
  stats.nodes_capped = stats.capped_nodes.size();
  stats.max_out_edges_per_node = cap;
  out.nodes = std::move(nodes);
  out.index = std::move(index);
  return out;
}

BuiltEdges build_edges(std::span<const Fragment> fragments, std::string_view root, bool large_run,
                       const GovernorHandle& governor) {
  return build_edges_with(run_builder_entries(large_run), fragments, root, governor);
}

BuiltEdges build_edges_with(std::vector<BuilderEntry> builders, std::span<const Fragment> fragments,
                            std::string_view root, const GovernorHandle& governor) {
  auto [nodes, index] = edge_nodes(fragments);
  // Builders number their edges through the run's numbering; a number maps
  // to its node through one table, not a lookup per edge.
  const FragmentNumbering numbering(fragments);
  std::vector<std::uint32_t> node_of_number(fragments.size());
  for (std::size_t p = 0; p < fragments.size(); ++p) node_of_number[p] = index.at(fragments[p].id);
  const std::size_t n = builders.size();
  std::vector<EntryEdges> entries(n);
  std::vector<bool> fallback(n);
  for (std::size_t i = 0; i < n; ++i) {
    entries[i].category = builders[i].builder->category();
    entries[i].scale = category_scales()[static_cast<std::size_t>(entries[i].category)];
  }
  for (std::size_t i = 0; i < n; ++i) fallback[i] = builders[i].builder->is_fallback();
  const bool trace = std::getenv("VORNASK_TRACE_BUILDERS") != nullptr;
  const std::uint64_t max_contributions =
      governor ? governor->limits().max_edge_contributions : std::numeric_limits<std::uint64_t>::max();

  auto work = [&](std::size_t i) {
    if (governor) {
      if (!poll_governor(*governor)) return;
      if (governor->edge_contributions() > max_contributions) return;
    }
    GovernorScope scope(governor);
    FragmentNumberingScope numbering_scope(&numbering);
    auto start = std::chrono::steady_clock::now();
    // Limits and stops reach a builder as polls that answer false, never as
    // exceptions, so nothing is caught here: an exception is a fault (a kind
    // missing from the weight table, a broken invariant) and fails the run.
    EdgeMap map = builders[i].builder->build(fragments, root);
    const std::size_t pairs = map.size();
    const std::uint64_t charged = builder_edge_charge();
    set_builder_edge_charge(0);
    if (governor && pairs > charged) {
      if (governor->add_edge_contributions(pairs - charged) > max_contributions)
        record_degradation(*governor, LimitReason::EdgeContributionLimit);
    }
    if (trace) {
      std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
      write_trace(builders[i].group, builders[i].builder->name(), i, secs.count(), pairs);
    }
    // Numbers of the run's numbering map through the table; the map's own
    // numbers (ids it met elsewhere) through the index, once each. An id
    // that is no fragment of the run has no node: its edges are dropped.
    constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();
    const bool run_numbers = map.numbering() == &numbering;
    const std::size_t base = map.numbering_size();
    std::vector<std::uint32_t> node_of_own(map.own_ids().size(), kNoNode);
    for (std::size_t k = 0; k < node_of_own.size(); ++k)
      if (auto it = index.find(map.own_ids()[k]); it != index.end()) node_of_own[k] = it->second;
    auto node_of = [&](std::uint32_t number) {
      if (number >= base) return node_of_own[number - base];
      if (run_numbers) return node_of_number[number];
      auto it = index.find(map.id(number));
      return it == index.end() ? kNoNode : it->second;
    };
    auto& list = entries[i].edges;
    list.reserve(pairs);
    for (const EdgeMap::Entry& e : map) {
      std::uint32_t s = node_of(e.source);
      if (s == kNoNode) continue;
      std::uint32_t t = node_of(e.target);
      if (t == kNoNode) continue;
      list.push_back(Edge{e.weight, s, t});
    }
  };
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) tbb::this_task_arena::isolate([&] { work(i); });
  });
  builders.clear();

  const bool going = !governor || poll_governor(*governor);
  if (going && std::find(fallback.begin(), fallback.end(), true) != fallback.end())
    apply_fallback_rule(fragments, nodes, entries, fallback);
  return finalize_edges(std::move(nodes), std::move(index), std::move(entries), governor.get());
}

AdmissionReport file_admission_for(const BuiltEdges& built, const FragmentIdSet& seeds) {
  auto neighbourhood = [&](auto qualifies) {
    const std::size_t n = built.nodes.size();
    std::vector<std::vector<std::uint32_t>> adj(n);
    for (const WeightedEdge& e : built.edges) {
      if (!qualifies(e)) continue;
      adj[e.source].push_back(e.target);
      adj[e.target].push_back(e.source);
    }
    std::vector<char> visited(n, 0);
    std::vector<std::uint32_t> frontier;
    FragmentIdSet result;
    for (std::size_t i = 0; i < n; ++i) {
      if (!seeds.contains(built.nodes[i])) continue;
      visited[i] = 1;
      frontier.push_back(static_cast<std::uint32_t>(i));
      result.insert(built.nodes[i]);
    }
    for (int step = 0; step < 2 && !frontier.empty(); ++step) {
      std::vector<std::uint32_t> next;
      for (std::uint32_t u : frontier)
        for (std::uint32_t v : adj[u])
          if (!visited[v]) {
            visited[v] = 1;
            result.insert(built.nodes[v]);
            next.push_back(v);
          }
      frontier = std::move(next);
    }
    return result;
  };
  AdmissionReport report;
  if (file_admission_enabled()) report.strong_admitted = neighbourhood([](const WeightedEdge& e) { return e.strong; });
  if (file_admission_enabled())
    report.weighted_admitted = neighbourhood([](const WeightedEdge& e) {
      switch (e.category) {
        case EdgeCategory::Semantic:
        case EdgeCategory::Config:
        case EdgeCategory::ConfigGeneric:
        case EdgeCategory::Document:
        case EdgeCategory::TestEdge:
          return e.weight > 0.05;
        default:
          return false;
      }
    });
  return report;
}

}  // namespace vornask
