// The run's resource limits as the environment sets them, and their JSON forms.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vornask {

inline constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();

// Every run limit, once, in document order: its field (also its key in the
// JSON forms) and what a run sets it to, an expression over the call's
// `timeout_secs` and the process-wide operating limits `op` (expanded only in
// limits_from_env).
#define VORNASK_RUN_LIMITS(X)                                                                                   \
  X(max_wall_secs, env_text(env_name(EnvVar::TestDeadlineExpired)) == std::optional<std::string>("1") ? 0      \
                                                                                            : timeout_secs)    \
  X(max_source_bytes, env_count(EnvVar::MaxSourceBytes))                                                       \
  X(max_file_bytes, op.max_file_bytes)                                                                         \
  X(max_changed_file_bytes, op.max_changed_file_bytes)                                                         \
  X(max_candidate_files, env_count(EnvVar::MaxCandidateFiles))                                                 \
  X(max_fragments_per_file, op.max_fragments_per_file)                                                         \
  X(max_edge_contributions, env_count(EnvVar::MaxEdgeContributions))                                           \
  X(max_out_edges_per_node, max_edges_per_node())                                                              \
  X(max_needs, env_count(EnvVar::MaxNeeds))

struct ResourceLimits {
#define VORNASK_RUN_LIMIT_FIELD(field, source) std::uint64_t field = UNLIMITED;
  VORNASK_RUN_LIMITS(VORNASK_RUN_LIMIT_FIELD)
#undef VORNASK_RUN_LIMIT_FIELD

  // Every limit at 2^64 - 1: for callers outside a run (exports, the hook's reparse).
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

// The field names of the table, in its order.
inline constexpr std::string_view RUN_LIMIT_NAMES[] = {
#define VORNASK_RUN_LIMIT_NAME(field, source) #field,
    VORNASK_RUN_LIMITS(VORNASK_RUN_LIMIT_NAME)
#undef VORNASK_RUN_LIMIT_NAME
};

// The limits as one compact JSON object, appended to `out`.
void limits_to_json(const ResourceLimits& limits, std::string& out);
// The same entries as an ordered JSON object value.
nlohmann::ordered_json limits_to_pydict(const ResourceLimits& limits);

}  // namespace vornask
