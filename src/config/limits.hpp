// The run's resource limits as the environment sets them, and their JSON forms.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace vornask {

inline constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();

struct ResourceLimits {
  std::uint64_t max_wall_secs = UNLIMITED;
  std::uint64_t max_source_bytes = UNLIMITED;
  std::uint64_t max_file_bytes = UNLIMITED;
  std::uint64_t max_changed_file_bytes = UNLIMITED;
  std::uint64_t max_candidate_files = UNLIMITED;
  std::uint64_t max_fragments_per_file = UNLIMITED;
  std::uint64_t max_edge_contributions = UNLIMITED;
  std::uint64_t max_out_edges_per_node = UNLIMITED;
  std::uint64_t max_needs = UNLIMITED;

  // All nine at 2^64 - 1: for callers outside a run (exports, the hook's reparse).
  static constexpr ResourceLimits unlimited() { return ResourceLimits{}; }
  bool operator==(const ResourceLimits&) const = default;
};

struct RunSizeLimits {
  // The edge merge divides by sqrt(count) once a per-node count reaches this.
  std::uint64_t edge_merge_min_count;
  // Admitted files after which the candidate directory walk stops.
  std::uint64_t walk_admitted_files;
  // Size above which the pipeline does not read a file.
  std::uint64_t max_read_file_bytes;
  // Smallest line span of a definition that gets a signature fragment.
  std::uint32_t min_signature_span;
};
inline constexpr RunSizeLimits RUN_SIZE_LIMITS{3, 10000, 209715200, 5};

// Built from the timeout and the limit variables, read at each call.
ResourceLimits limits_from_env(std::uint64_t timeout_secs);

// The nine limits as one compact JSON object, appended to `out`.
void limits_to_json(const ResourceLimits& limits, std::string& out);
// The same nine entries as an ordered JSON object value.
nlohmann::ordered_json limits_to_pydict(const ResourceLimits& limits);

}  // namespace vornask
