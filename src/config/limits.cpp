#include "config/limits.hpp"

#include "config/effective_config.hpp"

namespace vornask {

ResourceLimits limits_from_env(std::uint64_t timeout_secs) {
  ResourceLimits l;
  l.max_wall_secs = env_text("VORNASK_TEST_DEADLINE_EXPIRED") == std::optional<std::string>("1") ? 0 : timeout_secs;
  l.max_source_bytes = env_u64_or("VORNASK_MAX_SOURCE_BYTES", 268435456);
  const OperatingLimits& op = operating_limits();
  l.max_file_bytes = op.max_file_bytes;
  l.max_changed_file_bytes = op.max_changed_file_bytes;
  l.max_candidate_files = env_u64_or("VORNASK_MAX_CANDIDATE_FILES", 200000);
  l.max_fragments_per_file = op.max_fragments_per_file;
  l.max_edge_contributions = env_u64_or("VORNASK_MAX_EDGE_CONTRIBUTIONS", 20000000);
  l.max_out_edges_per_node = max_edges_per_node();
  l.max_needs = env_u64_or("VORNASK_MAX_NEEDS", 4000);
  return l;
}

// One writer for both forms, so the embedded status text and the Python
// dictionary can never disagree on a key or its order.
nlohmann::ordered_json limits_to_pydict(const ResourceLimits& l) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["max_wall_secs"] = l.max_wall_secs;
  o["max_source_bytes"] = l.max_source_bytes;
  o["max_file_bytes"] = l.max_file_bytes;
  o["max_changed_file_bytes"] = l.max_changed_file_bytes;
  o["max_candidate_files"] = l.max_candidate_files;
  o["max_fragments_per_file"] = l.max_fragments_per_file;
  o["max_edge_contributions"] = l.max_edge_contributions;
  o["max_out_edges_per_node"] = l.max_out_edges_per_node;
  o["max_needs"] = l.max_needs;
  return o;
}

void limits_to_json(const ResourceLimits& l, std::string& out) { out += limits_to_pydict(l).dump(); }

}  // namespace vornask
