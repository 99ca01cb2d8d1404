// The project graph: the fragments of one run as nodes, linked by the final
// weighted, typed edges of the edge driver. Built once, immutable afterwards,
// read concurrently by the scorers, the selection, locate, impact and the
// graph analytics.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "edges/mod.hpp"
#include "base/types.hpp"

namespace vornask {

// Node list and index in the driver's numbering.
using NodeList = std::vector<FragmentId>;
using NodeIndex = FragmentIdMap<std::uint32_t>;

// Score of each fragment; a missing entry means "no evidence".
using ScoreMap = FragmentIdMap<double>;

struct TypedEdge {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  EdgeCategory category = EdgeCategory::Generic;
};

// One direction of compressed rows over the node numbering.
struct AdjacencyRows {
  std::vector<std::uint32_t> offsets;  // node_count + 1 positions
  BigVector<std::uint32_t> targets;
  BigVector<double> weights;
  std::vector<double> out_weight;  // per node, sum of its row's weights
  std::shared_ptr<const NodeList> nodes;
  std::shared_ptr<const NodeIndex> index;
  std::uint32_t node_count = 0;

  std::optional<std::uint32_t> node_of(const FragmentId& id) const;
};

struct ProjectGraph {
  std::shared_ptr<const NodeList> nodes = std::make_shared<const NodeList>();
  BigVector<TypedEdge> edges;  // sorted by (source, target)
  std::shared_ptr<const NodeIndex> index = std::make_shared<const NodeIndex>();
  EdgeStatistics statistics{};
  std::optional<AdjacencyRows> forward;
  std::optional<AdjacencyRows> reverse;  // present exactly when forward is
  // The distinct ids of the fragments the graph was built for.
  std::size_t fragment_count = 0;

  std::size_t node_count() const { return nodes->size(); }
  const FragmentId& node(std::uint32_t i) const { return (*nodes)[i]; }
  std::optional<std::uint32_t> node_of(const FragmentId& id) const;
  // Forward entries (m).
  std::size_t edge_count() const { return forward ? forward->targets.size() : 0; }
};

// Each node's file, numbered in the order of their first nodes.
struct NodeFiles {
  std::vector<std::uint32_t> file_of;     // per node
  std::vector<std::uint32_t> first_node;  // per file
};
NodeFiles node_files(const ProjectGraph& graph);

// Builds the graph from the driver's final edges; self-loops and weights that
// are not finite and positive are dropped.
ProjectGraph project_graph_from_edges(const std::vector<Fragment>& fragments, BuiltEdges built);

// Category code of the edge a -> b, or NO_EDGE_CATEGORY (10) when there is none.
std::uint8_t edge_category_between(const ProjectGraph& graph, const FragmentId& a, const FragmentId& b);
std::optional<double> edge_weight_between(const ProjectGraph& graph, const FragmentId& a, const FragmentId& b);

// (neighbour, weight) of the id's forward row / reverse row, in row order.
std::vector<std::pair<FragmentId, double>> out_edges(const ProjectGraph& graph, const FragmentId& id);
std::vector<std::pair<FragmentId, double>> in_edges(const ProjectGraph& graph, const FragmentId& id);

// One aggregated edge between two groups of a quotient view.
struct QuotientEdge {
  std::string source;
  std::string target;
  std::map<std::string, std::uint64_t> category_counts;  // by category name
  double weight = 0.0;
};

struct GraphEdgeRecord {
  std::string source;
  std::string source_symbol;
  std::string target;
  std::string target_symbol;
  std::string category;
  double weight = 0.0;
};

GraphEdgeRecord quotient_edge_record(const QuotientEdge& edge);

// The path relative to the root (whole components), else unchanged; invalid
// UTF-8 is replaced by U+FFFD.
std::string relative_path_text(std::string_view path, std::string_view root);

// Evidence of score mass reaching a fragment through one edge category.
struct CategoryEvidence {
  FragmentId best_source;
  double total = 0.0;
  double best = 0.0;
};

using CategoryEvidenceMap =
    std::unordered_map<FragmentId, std::unordered_map<std::string, CategoryEvidence>, FragmentIdHash>;

CategoryEvidenceMap incoming_category_evidence(const ProjectGraph& graph, const ScoreMap& scores);

// The same evidence in node numbers: one entry per target and category.
struct NodeCategoryEvidence {
  std::uint32_t target = 0;
  EdgeCategory category = EdgeCategory::Generic;
  std::uint32_t best_source = 0;
  double total = 0.0;
  double best = 0.0;
};

struct NodeEvidence {
  // Grouped by target, ascending; a target's categories in the order their
  // first edge came. `offsets` has node_count + 1 positions, or none when no
  // edge carried mass.
  std::vector<NodeCategoryEvidence> entries;
  std::vector<std::uint32_t> offsets;

  std::span<const NodeCategoryEvidence> of(std::uint32_t node) const {
    if (node + 1 >= offsets.size()) return {};
    return {entries.data() + offsets[node], entries.data() + offsets[node + 1]};
  }
};

NodeEvidence incoming_evidence_by_node(const ProjectGraph& graph, const ScoreMap& scores);
// One node's entries alone, the same and in the same order as the whole
// graph's give it, from its in-edges: for a caller that asks about a few
// nodes of a large graph.
std::vector<NodeCategoryEvidence> incoming_evidence_of(const ProjectGraph& graph, const ScoreMap& scores,
                                                       std::uint32_t node);
// The same with each node's score, a positive score or 0, given by number:
// for a caller that weighs many nodes and looks each score up once.
using NodeScoreOf = std::function<double(std::uint32_t)>;
std::vector<NodeCategoryEvidence> incoming_evidence_of(const ProjectGraph& graph, const NodeScoreOf& score_of,
                                                       std::uint32_t v);

// Undirected hop distance from the nearest seed.
std::unordered_map<FragmentId, std::uint32_t, FragmentIdHash> seed_hop_distances(const ProjectGraph& graph,
                                                                                 const FragmentIdSet& seeds);

// The same distances by node number, NO_HOPS where no seed reaches; a seed
// that is not a node has no entry here.
inline constexpr std::uint32_t NO_HOPS = 0xFFFFFFFFu;
std::vector<std::uint32_t> seed_hops_by_node(const ProjectGraph& graph, const FragmentIdSet& seeds);

}  // namespace vornask
