// Edge lists numbered like the edge driver's output (nodes in id order), for
// tests of the project graph and the scorers.
#pragma once

#include <cstdint>
#include <vector>

#include "rank/graph.hpp"

namespace vornask::testing {

inline BuiltEdges driver_edges(const std::vector<Fragment>& fragments, std::vector<WeightedEdge> edges) {
  BuiltEdges b;
  auto [nodes, index] = edge_nodes(fragments);
  b.nodes = std::move(nodes);
  b.index = std::move(index);
  b.edges.assign(edges.begin(), edges.end());
  return b;
}

inline ProjectGraph driver_graph(const std::vector<Fragment>& fragments, std::vector<WeightedEdge> edges) {
  return project_graph_from_edges(fragments, driver_edges(fragments, std::move(edges)));
}

inline WeightedEdge weighted(std::uint32_t source, std::uint32_t target, double weight,
                             EdgeCategory category = EdgeCategory::Semantic) {
  return WeightedEdge{weight, source, target, category, false};
}

}  // namespace vornask::testing
