/*
 * Groups the distinct paths of the fragments by parent directory and links the files of each
 * directory pairwise, through one representative fragment per file.
 */
#include "edges/structural/sibling.hpp"

#include <algorithm>

#include "edges/weights.hpp"

namespace vornask {

EdgeMap SiblingEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view /*root*/) const {
  const auto w = edge_kind_weights(edge_kind::SIBLING);
  StringSet seen;
  StringMap<std::vector<std::string_view>> by_dir;
  for (const Fragment& f : fragments) {
    const std::string& p = f.id.path();
    // A file with several fragments is listed once, or it would use up several places under the
    // cap.
    if (!seen.insert(p).second) continue;
    auto dir = path_parent(p);
    if (!dir) continue;
    by_dir[utf8_lossy(*dir)].push_back(p);
  }
  RepresentativeMap reps = representative_fragment_by_path(fragments);
  EdgeMap edges;
  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (auto& [dir, paths] : by_dir) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    // Sorting first makes the cut independent of fragment order: a directory of 50 files links its
    // first 20 by path, 190 pairs instead of 1225.
    std::sort(paths.begin(), paths.end());
    std::size_t taken = std::min<std::size_t>(paths.size(), SIBLING_EDGE_PARAM);
    if (taken < 2) continue;
    for (std::size_t i = 0; i < taken; ++i) {
      auto ri = reps.find(paths[i]);
      if (ri == reps.end()) continue;
      for (std::size_t j = i + 1; j < taken; ++j) {
        auto rj = reps.find(paths[j]);
        if (rj == reps.end()) continue;
        add_weighted_edge(edges, ri->second, rj->second, w.forward, w.reverse_factor);
      }
    }
  }
  return edges;
}

}  // namespace vornask
