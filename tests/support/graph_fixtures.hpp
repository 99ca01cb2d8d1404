// Small hand-made project graphs for tests.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "rank/graph.hpp"

namespace vornask::testing {

struct TestEdge {
  std::uint32_t from;
  std::uint32_t to;
  std::uint8_t category;  // EdgeCategory code
  double weight = 1.0;
};

// A graph whose nodes are the fragments' ids, numbered in the given order.
inline ProjectGraph test_graph(const std::vector<Fragment>& fragments, const std::vector<TestEdge>& edges) {
  BuiltEdges built;
  for (std::uint32_t i = 0; i < fragments.size(); ++i) {
    built.nodes.push_back(fragments[i].id);
    built.index.emplace(fragments[i].id, i);
  }
  for (const auto& e : edges) {
    built.edges.push_back(WeightedEdge{e.weight, e.from, e.to, static_cast<EdgeCategory>(e.category), false});
  }
  return project_graph_from_edges(fragments, std::move(built));
}

}  // namespace vornask::testing
