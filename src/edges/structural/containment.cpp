// Links each fragment to the innermost fragment of its file that encloses it.
#include "edges/builders.hpp"

#include <algorithm>

#include "edges/weights.hpp"

namespace vornask {

EdgeMap ContainmentEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view /*root*/) const {
  const auto w = edge_kind_weights(edge_kind::CONTAINMENT);
  StringMap<std::vector<const Fragment*>> by_path;
  for (const Fragment& f : fragments) by_path[f.id.path()].push_back(&f);
  EdgeMap edges;
  std::vector<const Fragment*> stack;
  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (auto& [path, group] : by_path) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    if (group.size() < 2) continue;
    // Earlier start first, and for equal starts the longer range first, so an enclosing fragment
    // comes before what it encloses.
    std::stable_sort(group.begin(), group.end(), [](const Fragment* a, const Fragment* b) {
      if (a->id.start_line() != b->id.start_line()) return a->id.start_line() < b->id.start_line();
      return a->id.end_line() > b->id.end_line();
    });
    stack.clear();
    for (const Fragment* f : group) {
      while (!stack.empty() && stack.back()->id.end_line() < f->id.start_line()) stack.pop_back();
      if (!stack.empty()) {
        const Fragment* k = stack.back();
        // The top may overlap f only in part, so the end is checked too. Of two fragments with the
        // same range the later links to the earlier, unless their ids are equal.
        if (k->id.start_line() <= f->id.start_line() && f->id.end_line() <= k->id.end_line() && !(k->id == f->id))
          add_weighted_edge(edges, f->id, k->id, w.forward, w.reverse_factor);
      }
      stack.push_back(f);
    }
  }
  return edges;
}

}  // namespace vornask
