// Pieces of the heavy builders' loops: their files numbered once, edges
// offered by fragment number, and a builder loop cut into chunks on the pool
// that polls and charges the governor as the one loop would.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/types.hpp"
#include "edges/base.hpp"
#include "edges/weights.hpp"
#include "run/resource.hpp"

namespace vornask {

// The files of a list of fragments, numbered in order of each path's first
// fragment, with the position of each file's representative
// (better_representative).
struct FragmentFiles {
  std::vector<std::uint32_t> file_of;         // by fragment position
  std::vector<const std::string*> paths;      // by file
  std::vector<std::uint32_t> representative;  // by file
  std::size_t size() const noexcept { return paths.size(); }
};
FragmentFiles number_fragment_files(std::span<const Fragment* const> fragments);
// By fragment position: whether the fragment is its file's representative.
// Compared by id, so a fragment listed twice is the representative both times.
std::vector<char> representative_flags(std::span<const Fragment* const> fragments, const FragmentFiles& files);

// The shared opening of the heavy builders (Go, Rust, the C family), whose
// own models need more than a NameScan: the fragments on the builder's paths,
// the edge map over the run's fragments, each kept fragment's number in it,
// the kept fragments' files with their representatives, and the forward
// weights of the kinds asked for with the reverse factor of the first.
template <std::size_t N>
struct HeavyBuildStart {
  std::vector<const Fragment*> kept;
  EdgeMap edges;
  std::vector<std::uint32_t> number;  // by kept position: edges.number(*kept[i])
  FragmentFiles files;
  std::vector<char> is_rep;           // by kept position: representative_flags
  std::array<double, N> forward{};    // by kind, in the order asked
  double reverse = 0.0;               // of the first kind; 0 without kinds
};
// Nothing kept (and an empty map) when no fragment's path passes `owns`.
template <std::size_t N = 0, class Test>
HeavyBuildStart<N> start_heavy_build(std::span<const Fragment> fragments, const Test& owns,
                                     const std::array<std::string_view, N>& kinds = {}) {
  HeavyBuildStart<N> s;
  s.kept = fragments_on_paths(fragments, owns);
  if (s.kept.empty()) return s;
  for (std::size_t k = 0; k < N; ++k) s.forward[k] = edge_kind_weights(kinds[k]).forward;
  if constexpr (N > 0) s.reverse = edge_kind_weights(kinds[0]).reverse_factor;
  s.edges = EdgeMap(fragments);
  s.number.resize(s.kept.size());
  for (std::size_t i = 0; i < s.kept.size(); ++i) s.number[i] = s.edges.number(*s.kept[i]);
  s.files = number_fragment_files(s.kept);
  s.is_rep = representative_flags(s.kept, s.files);
  return s;
}

// Two words that hold the ends of a name: its first and last eight bytes,
// overlapping when it is shorter than sixteen (four, or three single bytes,
// for shorter names), with 0 for a missing word. Most names a builder looks
// up are a few bytes long: these and the length hash them without a call.
inline std::pair<std::uint64_t, std::uint64_t> name_end_words(std::string_view s) noexcept {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t a = 0, b = 0;
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x;
    b = y;
  } else if (n > 0) {
    a = static_cast<unsigned char>(p[0]) | std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
        std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
  }
  return {a, b};
}

// Runs body(i) for each i of [0, n) on the pool, `grain` items a task: the
// scans of a builder's fragments, each of which reads its own fragment only.
// Isolated: a thread waiting here must not pick up another run's task while
// this run's state is installed on it. Each task first polls the calling
// thread's governor: once the run stops, the tasks not begun are skipped and
// the answer is false, so the builder stops instead of reading a half-filled
// scan. True when every body ran.
template <class Body>
[[nodiscard]] bool sharded_for_each(std::size_t n, std::size_t grain, const Body& body) {
  const GovernorHandle governor = current_governor();
  std::atomic<bool> whole{true};
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const tbb::blocked_range<std::size_t>& r) {
      if (governor && !poll_governor(*governor)) {
        whole.store(false, std::memory_order_relaxed);
        return;
      }
      for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
    });
  });
  return whole.load(std::memory_order_relaxed);
}

// A (name, file) pair of numbers as one key, for distinct_files_per_name.
inline std::uint64_t name_file_pair(std::uint32_t name, std::uint32_t file) {
  return (static_cast<std::uint64_t>(name) << 32) | file;
}
// How many distinct files each of the names 0 ... names - 1 has among
// name_file_pair keys that may repeat, gathered in lists of any grouping
// (one a fragment, say, so that they fill in parallel); the lists are
// emptied as they are read.
std::vector<std::uint32_t> distinct_files_per_name(std::span<std::vector<std::uint64_t>> pairs, std::size_t names);

// Offers `weight` for (source, target) and weight × reverse_factor for
// (target, source), by fragment number.
inline void add_weighted_edge_numbers(EdgeMap& map, std::uint32_t source, std::uint32_t target, double weight,
                                      double reverse_factor) {
  map.offer_numbers(source, target, weight);
  map.offer_numbers(target, source, weight * reverse_factor);
}

// A builder loop over items [0, n) cut into chunks on the pool, each run into
// a map of its own with the calling thread's run state (governor, cancel
// token, source, git timeout) and the numbering of `edges` installed, and
// merged into `edges` in chunk order: the result, first insertion order
// included, is what one loop gives on any number of threads. The items are
// the steps first_step ... of `checkpoint`, which may have polled an earlier
// loop of the builder; chunks end where it polls, and it is polled as in one
// loop: before the first chunk and before each later one joins `edges`,
// charged with what `edges` gained. False when the governor said stop (then
// `edges` holds the chunks before) or a shard returned false (the chunks
// after its own are dropped).
bool sharded_edge_steps(EdgeMap& edges, EdgeChargeCheckpoint& checkpoint, std::size_t first_step, std::size_t n,
                        const std::function<bool(std::size_t begin, std::size_t end, EdgeMap& edges)>& shard);

// What the positions of a two-way link loop link to: other positions, each
// link with the code of its weight.
class TwoWayLinks {
 public:
  // The position whose links follow; each position is named once at most.
  void from(std::size_t position) {
    flush();
    current_ = position;
    self_ = number_[position];
  }
  // Position `target` gets weights[code] from the current position, and
  // that one weights[code] × the reverse factor from it; a link to the
  // position's own fragment or of no weight is no link.
  void add(std::uint32_t target, std::uint32_t code) {
    if (number_[target] != self_ && weights_[code] > 0.0)
      offers_.push_back((std::uint64_t{head_[target]} << 8) | code);
  }

 private:
  friend bool gather_two_way_links(EdgeMap&, EdgeChargeCheckpoint&, std::span<const std::uint32_t>,
                                   std::span<const double>, double,
                                   const std::function<void(std::size_t, std::size_t, TwoWayLinks&)>&);
  TwoWayLinks(std::span<const std::uint32_t> number, std::span<const std::uint32_t> head,
              std::span<const double> weights, std::vector<std::vector<std::uint64_t>>& kept)
      : number_(number), head_(head), weights_(weights), kept_(kept) {}
  // The current position's links, one per target, the heaviest.
  void flush();
  std::span<const std::uint32_t> number_, head_;
  std::span<const double> weights_;
  std::vector<std::vector<std::uint64_t>>& kept_;  // by position: head of the target << 8 | code
  std::size_t current_ = SIZE_MAX;
  std::uint32_t self_ = 0;
  std::vector<std::uint64_t> offers_;
};

// A builder loop over positions [0, n) whose every link is offered both
// ways: link(begin, end, links) names what the positions of [begin, end)
// link to. `number` holds each position's fragment number in `edges`, whose
// pairs (all between those fragments) are kept as offered before the loop.
// Each pair gets its largest weight; the pairs are gathered per source on
// the pool and handed to `edges` whole rather than offered one by one, by
// source position, in an order that depends on the links only. The loop
// runs in chunks of the checkpoint's interval on the pool and is polled and
// charged as one loop offering into `edges` would be: before the first
// chunk, with what `edges` holds, and before each later one, with the pairs
// the chunks before added; a chunk begun after the run stopped is the last
// one taken. False when the governor said stop. At most 256 weight codes.
bool gather_two_way_links(EdgeMap& edges, EdgeChargeCheckpoint& checkpoint, std::span<const std::uint32_t> number,
                          std::span<const double> weights, double reverse_factor,
                          const std::function<void(std::size_t begin, std::size_t end, TwoWayLinks& links)>& link);

}  // namespace vornask
