#include "edges/mod.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>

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
#define VORNASK_REGISTRY_FALLBACK_DISCOVERS_GROUPS false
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
#undef VORNASK_REGISTRY_FALLBACK_DISCOVERS_GROUPS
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

// A builder's map of at least this many pairs is converted to node numbers on
// the pool.
constexpr std::size_t kParallelConversionPairs = 1u << 16;

// One builder's edge out of a source, in the source's bucket: 16 bytes, so
// the run's edges stay one compact table.
struct FinalizeRecord {
  double weight;
  std::uint32_t target;
  std::uint16_t entry;
  EdgeCategory category = EdgeCategory::Generic;
  bool first : 1 = false;    // the pair's first record, in entry order
  bool strong : 1 = false;
  bool dropped : 1 = false;  // beyond its entry's cap
  bool implied : 1 = false;  // (on a first record) the pair is one of the range links' too
};
static_assert(sizeof(FinalizeRecord) == 16);

// The heavier of two out-edges of one source; the lighter target on a tie,
// so the order is total over a source's distinct targets.
bool heavier_record(const FinalizeRecord& a, const FinalizeRecord& b) {
  if (a.weight != b.weight) return a.weight > b.weight;
  return a.target < b.target;
}

bool record_target_entry_less(const FinalizeRecord& a, const FinalizeRecord& b) {
  return a.target != b.target ? a.target < b.target : a.entry < b.entry;
}

constexpr std::uint32_t kNoRange = std::numeric_limits<std::uint32_t>::max();

// The range links of the one entry that keeps them, by source: each source
// range's targets as ascending, disjoint intervals of nodes of one file
// each, with the largest weight a link gives them.
struct RangeTargets {
  struct Interval {
    std::uint32_t begin, end;
    double weight;
  };
  std::vector<std::uint32_t> range_of;    // by node: its source range, kNoRange outside them
  std::vector<std::uint32_t> range_size;  // by source range: its nodes
  std::vector<std::uint32_t> at;          // by source range: its intervals [at[r], at[r + 1])
  std::vector<Interval> intervals;
  std::vector<std::uint64_t> targets;     // by source range: the nodes its intervals hold
  std::span<const Interval> of(std::size_t node) const {
    const std::uint32_t r = range_of[node];
    if (r == kNoRange) return {};
    return std::span<const Interval>(intervals).subspan(at[r], at[r + 1] - at[r]);
  }
};

// Nothing when the links are not counted range by range: a range empty or
// past the nodes, two ranges that overlap without being one, a range linked
// to itself, a weight that is not positive.
std::optional<RangeTargets> range_targets(std::span<const RangeLink> links, std::span<const std::uint32_t> file_of) {
  const std::size_t n_nodes = file_of.size();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const RangeLink& l : links) {
    if (!(l.weight > 0.0) || l.from_begin >= l.from_end || l.to_begin >= l.to_end || l.from_end > n_nodes ||
        l.to_end > n_nodes || (l.from_begin == l.to_begin && l.from_end == l.to_end))
      return std::nullopt;
    ranges.emplace_back(l.from_begin, l.from_end);
    ranges.emplace_back(l.to_begin, l.to_end);
  }
  std::sort(ranges.begin(), ranges.end());
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
  for (std::size_t k = 1; k < ranges.size(); ++k)
    if (ranges[k].first < ranges[k - 1].second) return std::nullopt;
  RangeTargets out;
  out.range_of.assign(n_nodes, kNoRange);
  std::vector<std::vector<RangeTargets::Interval>> of_range;
  for (const RangeLink& l : links) {
    std::uint32_t& r = out.range_of[l.from_begin];
    if (r == kNoRange) {
      r = static_cast<std::uint32_t>(of_range.size());
      of_range.emplace_back();
      out.range_size.push_back(l.from_end - l.from_begin);
      for (std::uint32_t v = l.from_begin + 1; v < l.from_end; ++v) out.range_of[v] = r;
    }
    // One interval a file, so the fan-out counts a file by its intervals.
    for (std::uint32_t a = l.to_begin; a < l.to_end;) {
      std::uint32_t b = a + 1;
      while (b < l.to_end && file_of[b] == file_of[a]) ++b;
      of_range[r].push_back({a, b, l.weight});
      a = b;
    }
  }
  out.at.push_back(0);
  for (std::vector<RangeTargets::Interval>& list : of_range) {
    std::sort(list.begin(), list.end(), [](const RangeTargets::Interval& a, const RangeTargets::Interval& b) {
      return a.begin != b.begin ? a.begin < b.begin : a.weight > b.weight;
    });
    std::uint64_t targets = 0;
    for (std::size_t k = 0; k < list.size(); ++k) {
      // Intervals of one range are equal or disjoint: the heaviest of
      // equal ones came first.
      if (k > 0 && list[k].begin == list[k - 1].begin) continue;
      out.intervals.push_back(list[k]);
      targets += list[k].end - list[k].begin;
    }
    out.at.push_back(static_cast<std::uint32_t>(out.intervals.size()));
    out.targets.push_back(targets);
  }
  return out;
}

// Whether two nodes lie in one file. A file's ids mostly share one path
// text: its address answers before its bytes are compared.
bool same_path(const FragmentId& a, const FragmentId& b) noexcept {
  return a.shared_path() == b.shared_path() || a.path() == b.path();
}

// Whether an entry's range links can reach the cap as ranges: then all its
// pairs that only the links give, of one source and weight, weigh alike once
// damped, since no hub damping reaches them.
bool range_links_kept(EdgeCategory c) {
  return c == EdgeCategory::Semantic || c == EdgeCategory::Structural || c == EdgeCategory::TestEdge;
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
    if (i == 0 || !same_path(nodes[i], nodes[i - 1])) file_paths.push_back(&nodes[i].path());
    file_of[i] = static_cast<std::uint32_t>(file_paths.size() - 1);
  }
  // Semantic edges are many: their files are marked on the pool. Files are
  // few, so a mark is written only where it is missing: once all are set,
  // the threads only read them.
  std::vector<char> covered(file_paths.size(), 0);
  auto mark = [&](std::uint32_t node) {
    std::atomic_ref<char> c(covered[file_of[node]]);
    if (!c.load(std::memory_order_relaxed)) c.store(1, std::memory_order_relaxed);
  };
  for (std::size_t e = 0; e < entries.size(); ++e) {
    if (fallback[e]) {
      expand_range_links(entries[e]);
      continue;
    }
    if (entries[e].category != EdgeCategory::Semantic) continue;
    // A node of a linked range with a pair covers its file: one of the other
    // range that is not itself.
    auto mark_range = [&](std::uint32_t begin, std::uint32_t end, std::uint32_t other_begin, std::uint32_t other_end) {
      for (std::uint32_t v = begin; v < end && v < nodes.size(); ++v)
        if (other_end - other_begin > (other_begin <= v && v < other_end ? 1u : 0u)) covered[file_of[v]] = 1;
    };
    for (const RangeLink& l : entries[e].range_links)
      if (l.weight > 0.0 && l.from_begin < l.from_end && l.to_begin < l.to_end) {
        mark_range(l.from_begin, l.from_end, l.to_begin, l.to_end);
        mark_range(l.to_begin, l.to_end, l.from_begin, l.from_end);
      }
    const BigVector<Edge>& list = entries[e].edges;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, list.size(), 1u << 14),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t k = r.begin(); k != r.end(); ++k) {
                          mark(list[k].source);
                          mark(list[k].target);
                        }
                      });
  }
  StringMap<std::string> content_language;
  StringSet definition_paths;
  const std::string* last_definition_path = nullptr;
  for (const Fragment& f : fragments) {
    const std::string& p = f.id.path();
    // A file's fragments mostly come together: its path goes in once.
    if (is_definition_kind(f.kind) && last_definition_path != &p &&
        !(last_definition_path && *last_definition_path == p)) {
      definition_paths.insert(p);
      last_definition_path = &p;
    }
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

void expand_range_links(EntryEdges& entry) {
  if (entry.range_links.empty()) return;
  std::vector<Edge> pairs(entry.edges.begin(), entry.edges.end());
  for (const RangeLink& l : entry.range_links) {
    if (!(l.weight > 0.0)) continue;
    for (std::uint32_t s = l.from_begin; s < l.from_end; ++s)
      for (std::uint32_t t = l.to_begin; t < l.to_end; ++t)
        if (s != t) pairs.push_back({l.weight, s, t});
  }
  // Elements that tie are equal in every field, so the order is the same
  // whichever sort makes it.
  auto pair_less = [](const Edge& a, const Edge& b) {
    if (a.source != b.source) return a.source < b.source;
    if (a.target != b.target) return a.target < b.target;
    return a.weight > b.weight;
  };
  if (pairs.size() > (1u << 14))
    tbb::parallel_sort(pairs.begin(), pairs.end(), pair_less);
  else
    std::sort(pairs.begin(), pairs.end(), pair_less);
  pairs.erase(std::unique(pairs.begin(), pairs.end(),
                          [](const Edge& a, const Edge& b) { return a.source == b.source && a.target == b.target; }),
              pairs.end());
  entry.edges.assign(pairs.begin(), pairs.end());
  entry.range_links.clear();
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

  // Nodes are sorted by path, so a file's nodes are adjacent.
  std::vector<std::uint32_t> file_of(n_nodes);
  {
    std::uint32_t f = 0;
    for (std::size_t i = 0; i < n_nodes; ++i) {
      if (i > 0 && !same_path(nodes[i], nodes[i - 1])) ++f;
      file_of[i] = f;
    }
  }
  // One entry keeps its range links as ranges; the others' pairs join their
  // edges, as do those of links the ranges cannot count.
  std::size_t ranged = entries.size();
  std::optional<RangeTargets> linked;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    if (entries[e].range_links.empty()) continue;
    if (ranged == entries.size() && range_links_kept(entries[e].category))
      if ((linked = range_targets(entries[e].range_links, file_of))) {
        ranged = e;
        entries[e].range_links.clear();
        continue;
      }
    expand_range_links(entries[e]);
  }
  const auto ranged_entry = static_cast<std::uint16_t>(ranged);
  const EdgeCategory ranged_category = linked ? entries[ranged].category : EdgeCategory::Generic;
  auto targets_of = [&](std::size_t s) { return linked ? linked->of(s) : std::span<const RangeTargets::Interval>(); };

  std::array<std::optional<std::uint64_t>, EDGE_CATEGORY_COUNT> raw{};
  std::array<std::uint64_t, EDGE_CATEGORY_COUNT> deduped{};
  for (const EntryEdges& e : entries) {
    auto c = static_cast<std::size_t>(e.category);
    raw[c] = raw[c].value_or(0) + e.edges.size();
  }

  // Every entry's edges, bucketed by source into one flat table. Each step
  // below works on one source's bucket at a time, on the pool, so nothing is
  // sorted or searched across the whole run.
  if (entries.size() > std::numeric_limits<std::uint16_t>::max())
    throw std::logic_error("finalize_edges: more builder entries than a record can name");
  // The edges of all entries, one after the other, are cut into blocks
  // that count and place their own records on the pool, each in a cursor of
  // its own per source: a bucket holds its records in entry order, as one
  // pass would place them.
  std::vector<std::size_t> entry_begin(entries.size() + 1, 0);
  for (std::size_t e = 0; e < entries.size(); ++e) entry_begin[e + 1] = entry_begin[e] + entries[e].edges.size();
  const std::size_t total = entry_begin.back();
  // The blocks change nothing but the speed: no more than threads to run them.
  const std::size_t blocks = std::clamp<std::size_t>(
      std::min<std::size_t>(total / (1u << 15), static_cast<std::size_t>(tbb::this_task_arena::max_concurrency())), 1,
      8);
  auto for_each_block = [&](const auto& body) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t b = r.begin(); b != r.end(); ++b) {
        const std::size_t first = total * b / blocks, last = total * (b + 1) / blocks;
        std::size_t e = static_cast<std::size_t>(std::upper_bound(entry_begin.begin(), entry_begin.end(), first) -
                                                 entry_begin.begin()) - 1;
        for (std::size_t k = first; k < last; ++k) {
          while (k >= entry_begin[e + 1]) ++e;
          body(b, e, entries[e].edges[k - entry_begin[e]]);
        }
      }
    });
  };
  // cursor[source * blocks + block]: the block's count, then where its next
  // record of the source goes.
  if (total >= std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("finalize_edges: more edges than a record cursor can count");
  BigVector<std::uint32_t> cursor(n_nodes * blocks, 0);
  // Every edge becomes one record. The table is zeroed on one thread while
  // the others count: threads placing records into pages none has touched
  // yet would queue on the kernel's page-table locks.
  BigVector<FinalizeRecord> records;
  tbb::parallel_invoke([&] { records.resize(total); },
                       [&] {
                         for_each_block(
                             [&](std::size_t b, std::size_t, const Edge& edge) { ++cursor[edge.source * blocks + b]; });
                       });
  std::vector<std::size_t> begin(n_nodes + 1, 0);
  for (std::size_t s = 0, at = 0; s < n_nodes; ++s) {
    begin[s] = at;
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t count = cursor[s * blocks + b];
      cursor[s * blocks + b] = static_cast<std::uint32_t>(at);
      at += count;
    }
    begin[s + 1] = at;
  }
  for_each_block([&](std::size_t b, std::size_t e, const Edge& edge) {
    records[cursor[edge.source * blocks + b]++] = {edge.weight, edge.target, static_cast<std::uint16_t>(e)};
  });
  BigVector<std::uint32_t>().swap(cursor);
  for (EntryEdges& e : entries) BigVector<Edge>().swap(e.edges);
  // Each source with records or range links. A source's work grows with its
  // records, and a few files hold most of them: the sources go in runs of
  // about equal records (each source counting one more), many per thread.
  std::vector<std::size_t> run_first;
  {
    const std::size_t weight = begin[n_nodes] + n_nodes;
    const std::size_t runs = std::clamp<std::size_t>(
        weight / 4096, 1, 16 * static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()));
    run_first.reserve(runs + 1);
    std::size_t s = 0;
    for (std::size_t r = 0; r < runs; ++r) {
      // The first source whose records and nodes before it reach r / runs of the whole.
      const std::size_t goal = weight * r / runs;
      std::size_t lo = s, hi = n_nodes;
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (begin[mid] + mid < goal)
          lo = mid + 1;
        else
          hi = mid;
      }
      s = lo;
      if (run_first.empty() || run_first.back() != s) run_first.push_back(s);
    }
    run_first.push_back(n_nodes);
  }
  auto for_each_source = [&](const auto& body) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, run_first.size() - 1, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t k = r.begin(); k != r.end(); ++k)
                          for (std::size_t s = run_first[k]; s != run_first[k + 1]; ++s)
                            if (begin[s] != begin[s + 1] || !targets_of(s).empty())
                              body(s, records.data() + begin[s], records.data() + begin[s + 1]);
                      });
  };

  // Each pair counts once, under the first entry (in registry order) that
  // produced it: with a bucket ordered by (target, entry) that is the first
  // record of each run of one target, or the ranged entry where its links
  // reach the target too. The fan-out of a source is the number of distinct
  // target files of its semantic pairs; targets come ascending, so their
  // files do too, an interval of the links counting as one target of its
  // file. The pairs only the links give are counted, not listed.
  std::vector<std::uint32_t> out_degree(n_nodes, 0), fan_out(n_nodes, 0);
  // By source: pairs only the links give, and the ranged entry's pairs
  // beyond its edges.
  std::vector<std::uint64_t> link_only(n_nodes, 0), ranged_extra(n_nodes, 0);
  for_each_source([&](std::size_t s, FinalizeRecord* first, FinalizeRecord* last) {
    std::sort(first, last, record_target_entry_less);
    const std::span<const RangeTargets::Interval> iv = targets_of(s);
    std::uint32_t distinct = 0, files = 0, last_file = UINT32_MAX;
    auto count_file = [&](std::uint32_t file, bool semantic) {
      if (semantic && file != last_file) {
        last_file = file;
        ++files;
      }
    };
    // The interval at `k`, with the pairs of its targets that records hold.
    std::size_t k = 0;
    std::uint64_t held = 0, overlap = 0, own_overlap = 0;
    bool held_semantic = false;
    auto close_interval = [&] {
      const RangeTargets::Interval& v = iv[k];
      count_file(file_of[v.begin],
                 held_semantic || (ranged_category == EdgeCategory::Semantic && v.end - v.begin > held));
      ++k;
      held = 0;
      held_semantic = false;
    };
    for (FinalizeRecord* it = first; it != last;) {
      const std::uint32_t t = it->target;
      FinalizeRecord* run_end = it;
      bool own = false;
      for (; run_end != last && run_end->target == t; ++run_end) own = own || run_end->entry == ranged_entry;
      while (k < iv.size() && iv[k].end <= t) close_interval();
      const bool in = k < iv.size() && iv[k].begin <= t;
      const EdgeCategory c = in && ranged_entry < it->entry ? ranged_category : entries[it->entry].category;
      for (FinalizeRecord* r = it; r != run_end; ++r) r->category = c;
      it->first = true;
      it->implied = in;
      ++distinct;
      if (in) {
        ++held;
        ++overlap;
        own_overlap += own ? 1 : 0;
        held_semantic = held_semantic || c == EdgeCategory::Semantic;
      } else {
        count_file(file_of[t], c == EdgeCategory::Semantic);
      }
      it = run_end;
    }
    while (k < iv.size()) close_interval();
    const std::uint64_t linked_targets = iv.empty() ? 0 : linked->targets[linked->range_of[s]];
    out_degree[s] = static_cast<std::uint32_t>(distinct + linked_targets - overlap);
    fan_out[s] = files;
    link_only[s] = linked_targets - overlap;
    ranged_extra[s] = linked_targets - own_overlap;
  });
  std::vector<std::uint32_t> in_degree(n_nodes, 0);
  std::uint64_t distinct_pairs = 0;
  // Counted by blocks of records, each into counters of its own, then
  // summed: hubs would have threads sharing one set bumping the same
  // counters, and sums of counts come out the same in any order.
  {
    const std::size_t count_blocks = std::clamp<std::size_t>(
        std::min<std::size_t>(records.size() / (1u << 16),
                              static_cast<std::size_t>(tbb::this_task_arena::max_concurrency())),
        1, 8);
    std::vector<std::uint32_t> block_in(count_blocks > 1 ? (count_blocks - 1) * n_nodes : 0, 0);
    std::vector<std::array<std::uint64_t, EDGE_CATEGORY_COUNT>> block_deduped(count_blocks);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count_blocks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t b = r.begin(); b != r.end(); ++b) {
        std::uint32_t* in = b == 0 ? in_degree.data() : block_in.data() + (b - 1) * n_nodes;
        std::array<std::uint64_t, EDGE_CATEGORY_COUNT>& by_category = block_deduped[b];
        by_category.fill(0);
        const std::size_t first = records.size() * b / count_blocks, last = records.size() * (b + 1) / count_blocks;
        for (std::size_t k = first; k != last; ++k) {
          const FinalizeRecord& rec = records[k];
          if (!rec.first) continue;
          if (!rec.implied) ++in[rec.target];
          ++by_category[static_cast<std::size_t>(rec.category)];
        }
      }
    });
    if (count_blocks > 1)
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_nodes, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t b = 1; b < count_blocks; ++b) {
          const std::uint32_t* in = block_in.data() + (b - 1) * n_nodes;
          for (std::size_t t = r.begin(); t != r.end(); ++t) in_degree[t] += in[t];
        }
      });
    for (const auto& by_category : block_deduped)
      for (std::size_t c = 0; c < EDGE_CATEGORY_COUNT; ++c) {
        deduped[c] += by_category[c];
        distinct_pairs += by_category[c];
      }
  }
  if (linked) {
    // Each link's interval adds its source range's nodes to the in-degree
    // of each of its targets.
    std::vector<std::int64_t> step(n_nodes + 1, 0);
    for (std::size_t r = 0; r + 1 < linked->at.size(); ++r)
      for (std::uint32_t k = linked->at[r]; k < linked->at[r + 1]; ++k) {
        step[linked->intervals[k].begin] += linked->range_size[r];
        step[linked->intervals[k].end] -= linked->range_size[r];
      }
    std::int64_t level = 0;
    for (std::size_t t = 0; t < n_nodes; ++t) {
      level += step[t];
      in_degree[t] += static_cast<std::uint32_t>(level);
    }
    std::uint64_t only = 0, extra = 0;
    for (std::size_t s = 0; s < n_nodes; ++s) {
      only += link_only[s];
      extra += ranged_extra[s];
    }
    distinct_pairs += only;
    deduped[static_cast<std::size_t>(ranged_category)] += only;
    auto c = static_cast<std::size_t>(ranged_category);
    raw[c] = raw[c].value_or(0) + extra;
  }
  std::vector<std::uint64_t>().swap(link_only);
  std::vector<std::uint64_t>().swap(ranged_extra);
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

  // 2. Hub threshold: nearest-rank 95th percentile of the non-zero in-degrees.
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

  // 3. The cap.
  const std::uint64_t cap = std::max<std::uint64_t>(1, max_edges_per_node());
  const double fanout_threshold = static_cast<double>(RUN_SIZE_LIMITS.edge_merge_min_count);

  if (stopped()) return without_edges();

  // 4. Per source: each record weighted and damped; each entry's `cap`
  // heaviest out-edges kept; one record per pair, the largest weight, strong
  // when any copy is; then the `cap` heaviest, heaviest first.
  // A hub's damping, worked out once per node: 0 for a node that is no hub.
  std::vector<double> hub_divisor(n_nodes, 0.0);
  for (std::size_t t = 0; t < n_nodes; ++t)
    if (static_cast<double>(in_degree[t]) > hub_threshold)
      hub_divisor[t] = std::max(1.0, std::log(1.0 + static_cast<double>(in_degree[t])));
  // The records of a bucket ordered by (target, entry), categories set: the
  // kept ones at its front, heaviest first; answers their end.
  struct CapScratch {
    std::vector<std::uint32_t> per_entry;
    std::vector<FinalizeRecord*> of_entry;
  };
  tbb::enumerable_thread_specific<CapScratch> cap_scratch;
  auto cap_bucket = [&](std::size_t s, FinalizeRecord* first, FinalizeRecord* last) {
    const double fan_out_divisor =
        static_cast<double>(fan_out[s]) >= fanout_threshold ? std::sqrt(static_cast<double>(fan_out[s])) : 0.0;
    CapScratch& own = cap_scratch.local();
    std::vector<std::uint32_t>& per_entry = own.per_entry;
    per_entry.assign(entries.size(), 0);
    bool over = false;
    for (FinalizeRecord* it = first; it != last; ++it) {
      const EntryEdges& entry = entries[it->entry];
      const EdgeCategory l = it->category;
      double w = entry.scale * it->weight;
      const bool semantic = l == EdgeCategory::Semantic;
      if (!semantic && hub_divisor[it->target] != 0.0 && l != EdgeCategory::Structural && l != EdgeCategory::TestEdge)
        w = w / hub_divisor[it->target];
      if (semantic && fan_out_divisor != 0.0) w = w / fan_out_divisor;
      const bool own_strong = entry.category == EdgeCategory::Semantic || entry.category == EdgeCategory::Config ||
                              entry.category == EdgeCategory::TestEdge;
      it->strong = own_strong && it->weight > 0.3;
      it->weight = w;
      it->dropped = false;
      over = ++per_entry[it->entry] > cap || over;
    }
    if (over) {
      // An entry with more than `cap` out-edges here keeps its heaviest.
      std::vector<FinalizeRecord*>& of_entry = own.of_entry;
      for (std::size_t e = 0; e < entries.size(); ++e) {
        if (per_entry[e] <= cap) continue;
        of_entry.clear();
        for (FinalizeRecord* it = first; it != last; ++it)
          if (it->entry == e) of_entry.push_back(it);
        std::nth_element(of_entry.begin(), of_entry.begin() + static_cast<std::ptrdiff_t>(cap - 1), of_entry.end(),
                         [](const FinalizeRecord* a, const FinalizeRecord* b) { return heavier_record(*a, *b); });
        for (auto it = of_entry.begin() + static_cast<std::ptrdiff_t>(cap); it != of_entry.end(); ++it)
          (*it)->dropped = true;
      }
    }
    // The bucket is ordered by target still: copies of a pair are adjacent.
    FinalizeRecord* m = nullptr;
    for (FinalizeRecord* it = first; it != last; ++it) {
      if (it->dropped) continue;
      if (m && it->target == m->target) {
        m->weight = std::max(m->weight, it->weight);
        m->strong = m->strong || it->strong;
      } else {
        m = m ? m + 1 : first;
        *m = *it;
      }
    }
    FinalizeRecord* end = m ? m + 1 : first;
    if (static_cast<std::uint64_t>(end - first) > cap) {
      std::nth_element(first, first + static_cast<std::ptrdiff_t>(cap - 1), end, heavier_record);
      end = first + static_cast<std::ptrdiff_t>(cap);
    }
    std::sort(first, end, heavier_record);
    return end;
  };
  // A source the links reach gets its kept pairs in a slot of its own, no
  // longer than the cap or its pairs.
  std::vector<std::size_t> slot_begin;
  BigVector<FinalizeRecord> slots;
  if (linked) {
    slot_begin.assign(n_nodes + 1, 0);
    for (std::size_t s = 0; s < n_nodes; ++s)
      slot_begin[s + 1] =
          slot_begin[s] + (targets_of(s).empty() ? 0 : std::min<std::uint64_t>(cap, out_degree[s]));
    slots.resize(slot_begin[n_nodes]);
  }
  tbb::enumerable_thread_specific<std::vector<FinalizeRecord>> scratch;
  std::vector<std::uint32_t> run_size(n_nodes, 0);
  auto cap_source = [&](std::size_t s, FinalizeRecord* first, FinalizeRecord* last) {
    const std::span<const RangeTargets::Interval> iv = targets_of(s);
    if (iv.empty()) {
      run_size[s] = static_cast<std::uint32_t>(cap_bucket(s, first, last) - first);
      return;
    }
    // The bucket's records, the ranged entry's record of each target the
    // links reach (raised to the links' weight), and of the targets only the
    // links reach, those the cap could keep: of each weight, the `cap` first
    // by target, since they weigh alike once damped and the smaller target
    // wins a tie.
    std::vector<FinalizeRecord>& list = scratch.local();
    list.clear();
    std::size_t k = 0;
    for (FinalizeRecord* it = first; it != last;) {
      const std::uint32_t t = it->target;
      FinalizeRecord* run_end = it + 1;
      while (run_end != last && run_end->target == t) ++run_end;
      while (k < iv.size() && iv[k].end <= t) ++k;
      bool own = false;
      for (FinalizeRecord* r = it; r != run_end; ++r) {
        list.push_back(*r);
        if (k < iv.size() && iv[k].begin <= t && r->entry == ranged_entry) {
          own = true;
          list.back().weight = std::max(list.back().weight, iv[k].weight);
        }
      }
      if (k < iv.size() && iv[k].begin <= t && !own) list.push_back({iv[k].weight, t, ranged_entry});
      it = run_end;
    }
    std::vector<double> weights;
    for (const RangeTargets::Interval& v : iv)
      if (std::find(weights.begin(), weights.end(), v.weight) == weights.end()) weights.push_back(v.weight);
    for (const double w : weights) {
      std::uint64_t taken = 0;
      const FinalizeRecord* held = first;
      for (const RangeTargets::Interval& v : iv) {
        if (v.weight != w) continue;
        for (std::uint32_t t = v.begin; t < v.end && taken < cap; ++t) {
          while (held != last && held->target < t) ++held;
          if (held != last && held->target == t) continue;
          list.push_back({w, t, ranged_entry});
          ++taken;
        }
        if (taken == cap) break;
      }
    }
    std::sort(list.begin(), list.end(), record_target_entry_less);
    for (std::size_t i = 0; i < list.size(); ++i)
      list[i].category =
          i > 0 && list[i].target == list[i - 1].target ? list[i - 1].category : entries[list[i].entry].category;
    FinalizeRecord* kept = list.data();
    FinalizeRecord* end = cap_bucket(s, kept, kept + list.size());
    std::copy(kept, end, slots.data() + slot_begin[s]);
    run_size[s] = static_cast<std::uint32_t>(end - kept);
  };
  BigVector<WeightedEdge>& final_edges = out.edges;
  {
    // A source keeps at most the cap or its pairs, and as a rule just that
    // many: the final list is sized for it while the sources are capped, its
    // pages first touched beside that work, and laid out again only if some
    // source kept fewer.
    std::vector<std::size_t> out_begin(n_nodes + 1, 0);
    for (std::size_t s = 0; s < n_nodes; ++s)
      out_begin[s + 1] = out_begin[s] + std::min<std::uint64_t>(cap, out_degree[s]);
    tbb::parallel_invoke([&] { final_edges.resize(out_begin[n_nodes]); },
                         [&] { for_each_source(cap_source); });
    bool as_sized = true;
    for (std::size_t s = 0; s < n_nodes && as_sized; ++s) as_sized = out_begin[s + 1] - out_begin[s] == run_size[s];
    if (!as_sized) {
      for (std::size_t s = 0; s < n_nodes; ++s) out_begin[s + 1] = out_begin[s] + run_size[s];
      final_edges.resize(out_begin[n_nodes]);
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_nodes, 256), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t s = r.begin(); s != r.end(); ++s) {
        const FinalizeRecord* first =
            targets_of(s).empty() ? records.data() + begin[s] : slots.data() + slot_begin[s];
        WeightedEdge* out = final_edges.data() + out_begin[s];
        for (const FinalizeRecord* it = first; it != first + run_size[s]; ++it)
          *out++ = {it->weight, static_cast<std::uint32_t>(s), it->target, it->category, it->strong};
      }
    });
  }

  // 5. The governor's final edge count.
  if (governor) governor->set_final_edges(final_edges.size());

  // 6. Statistics.
  for (std::size_t i = 0; i < n_nodes; ++i)
    if (out_degree[i] > cap) stats.capped_nodes.insert(nodes[i]);
  stats.edges_before_cap = distinct_pairs;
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
  // Builders number their edges through the run's numbering; a number maps
  // to its node through one table, not a lookup per edge. The nodes and the
  // numbering are made side by side.
  std::vector<FragmentId> nodes;
  FragmentIdMap<std::uint32_t> index;
  std::optional<const FragmentNumbering> numbered;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_invoke([&] { std::tie(nodes, index) = edge_nodes(fragments); },
                         [&] { numbered.emplace(fragments); });
  });
  const FragmentNumbering& numbering = *numbered;
  std::vector<std::uint32_t> node_of_number(fragments.size());
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, fragments.size(), 1024),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t p = r.begin(); p != r.end(); ++p) node_of_number[p] = index.at(fragments[p].id);
                      });
  });
  const std::size_t n = builders.size();
  std::vector<EntryEdges> entries(n);
  std::vector<bool> fallback(n);
  for (std::size_t i = 0; i < n; ++i) {
    entries[i].category = builders[i].builder->category();
    entries[i].scale = category_scales()[static_cast<std::size_t>(entries[i].category)];
  }
  for (std::size_t i = 0; i < n; ++i) fallback[i] = builders[i].builder->is_fallback();
  const bool trace = std::getenv("VORNASK_TRACE_BUILDERS") != nullptr;
  // Which builders' contributions the limit admits is decided in builder
  // order once all are done, so the answer is the same on any schedule;
  // what an earlier build of the run charged counts against it.
  const std::uint64_t max_contributions =
      governor ? governor->limits().max_edge_contributions : std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t charged_before = governor ? governor->edge_contributions() : 0;
  std::vector<std::atomic<std::uint64_t>> progress(n);
  const ContributionAdmission admission{
      progress, charged_before > max_contributions ? 0 : max_contributions - charged_before};
  const bool closed_already = charged_before > max_contributions;

  auto work = [&](std::size_t i) {
    if (closed_already) return;
    if (governor && !poll_governor(*governor)) return;
    if (admission.closed_before(i)) return;
    GovernorScope scope(governor);
    FragmentNumberingScope numbering_scope(&numbering);
    ContributionAdmissionScope admission_scope(&admission, i);
    auto start = std::chrono::steady_clock::now();
    // Limits and stops reach a builder as polls that answer false, never as
    // exceptions, so nothing is caught here: an exception is a fault (a kind
    // missing from the weight table, a broken invariant) and fails the run.
    BuilderPairs built = builders[i].builder->build_pairs(fragments, root);
    if (!built.linked.empty() && !built.linked.well_formed()) built.expand();
    const std::size_t pairs = built.size();
    // What its checkpoints charged counts even where the map it returns is
    // smaller, so a later builder's stop and the admission agree.
    const std::uint64_t charged = builder_edge_charge();
    set_builder_edge_charge(0);
    progress[i].store(std::max<std::uint64_t>(pairs, charged), std::memory_order_relaxed);
    if (trace) {
      std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
      write_trace(builders[i].group, builders[i].builder->name(), i, secs.count(), pairs);
    }
    // Numbers of the run's numbering map through the table; the map's own
    // numbers (ids it met elsewhere) through the index, once each. An id
    // that is no fragment of the run has no node: its edges are dropped.
    constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();
    EdgeMap& map = built.map;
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
    // Each group of the links is the nodes of one range, or they go in
    // pair by pair.
    if (!built.linked.empty()) {
      const GroupLinks& linked = built.linked;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> range(linked.groups.size());
      bool ranges = true;
      std::vector<std::uint32_t> group_nodes;
      for (std::size_t g = 0; g < linked.groups.size() && ranges; ++g) {
        group_nodes.clear();
        for (const std::uint32_t k : linked.groups[g])
          group_nodes.push_back(k < base + node_of_own.size() ? node_of(k) : kNoNode);
        std::sort(group_nodes.begin(), group_nodes.end());
        group_nodes.erase(std::unique(group_nodes.begin(), group_nodes.end()), group_nodes.end());
        if (group_nodes.empty()) continue;
        ranges = group_nodes.back() != kNoNode && group_nodes.back() - group_nodes.front() + 1 == group_nodes.size();
        range[g] = {group_nodes.front(), group_nodes.back() + 1};
      }
      if (ranges) {
        for (const GroupLinks::Link& l : linked.links)
          if (range[l.from].first != range[l.from].second && range[l.to].first != range[l.to].second)
            entries[i].range_links.push_back(
                {range[l.from].first, range[l.from].second, range[l.to].first, range[l.to].second, l.weight});
      } else {
        built.expand();
      }
    }
    auto& list = entries[i].edges;
    // Every number of a map on the run's numbering with no ids of its own
    // has a node, so nothing drops out and each pair converts where it
    // stands: a large map converts on the pool.
    if (run_numbers && node_of_own.empty() && map.size() >= kParallelConversionPairs) {
      list.resize(map.size());
      const EdgeMap::Entries& from = map.entries();
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, map.size(), kParallelConversionPairs / 4),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t k = r.begin(); k != r.end(); ++k)
                            list[k] = Edge{from[k].weight, node_of_number[from[k].source], node_of_number[from[k].target]};
                        });
      return;
    }
    list.reserve(map.size());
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

  // Admission: each builder whole while those before it stayed within the
  // limit, the one that crosses it included.
  if (governor && !closed_already) {
    std::uint64_t admitted = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (admitted > admission.limit) {
        BigVector<Edge>().swap(entries[i].edges);
        std::vector<RangeLink>().swap(entries[i].range_links);
        continue;
      }
      admitted += progress[i].load(std::memory_order_relaxed);
    }
    governor->add_edge_contributions(admitted);
    if (admitted > admission.limit) record_degradation(*governor, LimitReason::EdgeContributionLimit);
  }

  const bool going = !governor || poll_governor(*governor);
  if (going && std::find(fallback.begin(), fallback.end(), true) != fallback.end())
    apply_fallback_rule(fragments, nodes, entries, fallback);
  // The numbering's table of ids is of no more use: it is let go beside the
  // finalising instead of after it, while the run waits.
  BuiltEdges out;
  tbb::this_task_arena::isolate([&] {
    tbb::task_group released;
    released.run([&] {
      numbered.reset();
      std::vector<std::uint32_t>().swap(node_of_number);
    });
    try {
      out = finalize_edges(std::move(nodes), std::move(index), std::move(entries), governor.get());
    } catch (...) {
      released.wait();
      throw;
    }
    released.wait();
  });
  return out;
}

AdmissionReport file_admission_for(const BuiltEdges& built, const FragmentIdSet& seeds) {
  // The seeds' nodes. The seeds are a few of the nodes: each is looked up in
  // the index rather than every node in the seeds.
  std::vector<std::uint32_t> seed_nodes;
  if (built.index.size() == built.nodes.size() && seeds.size() < built.nodes.size()) {
    for (const FragmentId& id : seeds)
      if (auto it = built.index.find(id); it != built.index.end()) seed_nodes.push_back(it->second);
    std::sort(seed_nodes.begin(), seed_nodes.end());
    seed_nodes.erase(std::unique(seed_nodes.begin(), seed_nodes.end()), seed_nodes.end());
  } else {
    for (std::size_t i = 0; i < built.nodes.size(); ++i)
      if (seeds.contains(built.nodes[i])) seed_nodes.push_back(static_cast<std::uint32_t>(i));
  }
  auto neighbourhood = [&](auto qualifies) {
    const std::size_t n = built.nodes.size();
    // Each node's hops from the nearest seed, found step by step in one pass
    // over the edges on the pool each: a node first reached in a step takes
    // that step's number whichever edge reaches it, so the set found is the
    // same on any schedule. Only membership of the set is ever asked.
    constexpr std::uint8_t kFar = 3;
    std::vector<std::uint8_t> hops(n, kFar);
    for (const std::uint32_t i : seed_nodes) hops[i] = 0;
    const BigVector<WeightedEdge>& edges = built.edges;
    for (std::uint8_t step = 1; step <= 2 && !seed_nodes.empty(); ++step) {
      const std::uint8_t from = step - 1;
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, edges.size(), 1u << 14),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t k = r.begin(); k != r.end(); ++k) {
                            const WeightedEdge& e = edges[k];
                            std::atomic_ref<std::uint8_t> hs(hops[e.source]), ht(hops[e.target]);
                            const std::uint8_t a = hs.load(std::memory_order_relaxed);
                            const std::uint8_t b = ht.load(std::memory_order_relaxed);
                            if ((a == from && b == kFar) || (b == from && a == kFar)) {
                              if (!qualifies(e)) continue;
                              (a == from ? ht : hs).store(step, std::memory_order_relaxed);
                            }
                          }
                        });
    }
    FragmentIdSet result;
    for (std::size_t v = 0; v < n; ++v)
      if (hops[v] != kFar) result.insert(built.nodes[v]);
    return result;
  };
  auto strong = [](const WeightedEdge& e) { return e.strong; };
  auto weighted = [](const WeightedEdge& e) {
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
  };
  AdmissionReport report;
  if (!file_admission_enabled()) return report;
  // The two neighbourhoods only read the edges: they are found side by side.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_invoke([&] { report.strong_admitted = neighbourhood(strong); },
                         [&] { report.weighted_admitted = neighbourhood(weighted); });
  });
  return report;
}

}  // namespace vornask
