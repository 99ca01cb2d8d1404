// Pieces of the heavy builders' loops: their files numbered once, edges
// offered by fragment number, and a builder loop cut into chunks on the pool
// that polls and charges the governor as the one loop would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/types.hpp"
#include "edges/base.hpp"

namespace vornask {

// The files of a list of fragments, numbered in order of each path's first
// fragment, with the position of each file's representative (most tokens,
// then the smaller start line, then the smaller end line; the first seen on
// a full tie).
struct FragmentFiles {
  std::vector<std::uint32_t> file_of;         // by fragment position
  std::vector<const std::string*> paths;      // by file
  std::vector<std::uint32_t> representative;  // by file
  std::size_t size() const noexcept { return paths.size(); }
};
FragmentFiles number_fragment_files(std::span<const Fragment* const> fragments);

// Offers `weight` for (source, target) and weight × reverse_factor for
// (target, source), by fragment number.
inline void add_weighted_edge_numbers(EdgeMap& map, std::uint32_t source, std::uint32_t target, double weight,
                                      double reverse_factor) {
  map.offer_numbers(source, target, weight);
  map.offer_numbers(target, source, weight * reverse_factor);
}

// The chunked loop of sharded_edge_loop, for a loop that may go on where an
// earlier loop of the builder stopped: items [0, n) are the steps
// first_step ... of `checkpoint`, whose interval is `interval`; chunks end
// where it polls, run on the pool into maps of their own and are merged into
// `edges` in order. False when the governor said stop or a shard returned
// false.
bool sharded_edge_steps(EdgeMap& edges, EdgeChargeCheckpoint& checkpoint, std::size_t interval,
                        std::size_t first_step, std::size_t n,
                        const std::function<bool(std::size_t begin, std::size_t end, EdgeMap& edges)>& shard);

}  // namespace vornask
