// The builder registry, the edge driver that runs every enabled builder of a
// run in parallel and turns their maps into the run's final weighted edge
// list, and file admission over that list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "run/resource.hpp"
#include "base/types.hpp"

namespace vornask {

// ---------------------------------------------------------------------------
// Categories.

// "semantic", ..., "test_edge", "generic".
std::string_view edge_category_name(EdgeCategory category) noexcept;

// ---------------------------------------------------------------------------
// Registry.

using BuilderList = std::vector<std::unique_ptr<EdgeBuilder>>;

// Every builder's row, in the order the run lists, builds and merges them:
// the groups semantic, structural, config, document, similarity and history,
// each builder's row making a fresh builder.
std::span<const BuilderRow> builder_registry();

struct BuilderEntry {
  std::unique_ptr<EdgeBuilder> builder;
  std::string_view group;
};

// The builders of one edge run, in registry order, without those named in
// VORNASK_DISABLE_BUILDERS (read at every call); a large run skips the
// "similarity" and "history" groups.
std::vector<BuilderEntry> run_builder_entries(bool large_run);
// Every builder, disabled builders removed, none skipped (related-file discovery).
std::vector<BuilderEntry> all_builder_entries();

// ---------------------------------------------------------------------------
// The driver's result.

using CategoryScales = std::array<double, EDGE_CATEGORY_COUNT>;
// Every scale is 1.0.
const CategoryScales& category_scales();

// One converted edge of a builder: node numbers instead of ids.
struct Edge {
  double weight;
  std::uint32_t source;
  std::uint32_t target;
};

struct WeightedEdge {
  double weight;
  std::uint32_t source;
  std::uint32_t target;
  EdgeCategory category;
  // A semantic, config or test builder produced the pair with a weight above 0.3.
  bool strong;
  bool operator==(const WeightedEdge&) const = default;
};

struct CategoryEmission {
  std::uint64_t raw;
  EdgeCategory category;
  std::uint64_t deduped;
  bool operator==(const CategoryEmission&) const = default;
};

struct EdgeStatistics {
  // One element per category some builder of the run had, by category name.
  std::vector<CategoryEmission> edge_emissions_by_category;
  FragmentIdSet capped_nodes;
  std::uint64_t edges_before_cap = 0;
  std::uint64_t edges_after_cap = 0;
  std::uint64_t edges_dropped_by_cap = 0;
  std::uint64_t nodes_capped = 0;
  std::uint64_t max_out_edges_per_node = 0;
};

struct BuiltEdges {
  // Sorted, distinct; a node's number is its position.
  std::vector<FragmentId> nodes;
  // By source, then weight descending, then target; each pair once.
  BigVector<WeightedEdge> edges;
  EdgeStatistics statistics;
  FragmentIdMap<std::uint32_t> index;
};

// Runs every enabled builder of the run on the pool, each under `governor`,
// and post-processes their edges. Limits and cancellation make builders
// contribute nothing; an exception from a builder is a fault and propagates.
// `large_run`: more than 2000 fragments.
BuiltEdges build_edges(std::span<const Fragment> fragments, std::string_view root, bool large_run,
                       const GovernorHandle& governor);

// The same over a given builder list (registry order), for callers and tests
// that choose their builders.
BuiltEdges build_edges_with(std::vector<BuilderEntry> builders, std::span<const Fragment> fragments,
                            std::string_view root, const GovernorHandle& governor);

// Every node of [from_begin, from_end) to every node of [to_begin, to_end).
struct RangeLink {
  std::uint32_t from_begin, from_end;
  std::uint32_t to_begin, to_end;
  double weight;
};

// One builder's converted edges, as the merge and the post-processing see them.
struct EntryEdges {
  EdgeCategory category;
  double scale = 1.0;
  BigVector<Edge> edges;
  // Pairs linked range by range (a builder's group links); with `edges`,
  // one set of pairs, each with the largest weight either gives it.
  std::vector<RangeLink> range_links = {};
};

// Moves the range links' pairs into the entry's edges, each pair once.
void expand_range_links(EntryEdges& entry);

// Merge bookkeeping, weighting, damping, the per-node cap and the final merge
// over converted edge lists (entry order = registry order). Sets the
// governor's final edge count when one is given.
BuiltEdges finalize_edges(std::vector<FragmentId> nodes, FragmentIdMap<std::uint32_t> index,
                          std::vector<EntryEdges> entries, ResourceGovernor* governor);

// The sorted distinct node list of the fragments and its index.
std::pair<std::vector<FragmentId>, FragmentIdMap<std::uint32_t>> edge_nodes(std::span<const Fragment> fragments);

// Keeps only the fallback edges that touch a file no dedicated semantic
// builder covers. `entries` and `fallback` are parallel.
void apply_fallback_rule(std::span<const Fragment> fragments, const std::vector<FragmentId>& nodes,
                         std::vector<EntryEdges>& entries, const std::vector<bool>& fallback);

// ---------------------------------------------------------------------------
// File admission.

struct AdmissionReport {
  // Absent when VORNASK_FILE_ADMISSION is "0".
  std::optional<FragmentIdSet> strong_admitted;
  std::optional<FragmentIdSet> weighted_admitted;
};

// Fragments within two undirected qualifying edges of a seed: over strong
// edges, and over edges above 0.05 of the trusted categories.
template <class SeedMap>
AdmissionReport file_admission(const BuiltEdges& built, const SeedMap& seeds);
AdmissionReport file_admission_for(const BuiltEdges& built, const FragmentIdSet& seeds);

template <class SeedMap>
AdmissionReport file_admission(const BuiltEdges& built, const SeedMap& seeds) {
  FragmentIdSet keys;
  for (const auto& kv : seeds) keys.insert(kv.first);
  return file_admission_for(built, keys);
}

}  // namespace vornask
