#include "config/limits.hpp"

#include <nlohmann/json.hpp>

#include "config/effective_config.hpp"

namespace vornask {

ResourceLimits limits_from_env(std::uint64_t timeout_secs) {
  const OperatingLimits& op = operating_limits();
  ResourceLimits l;
#define VORNASK_RUN_LIMIT_READ(field, source) l.field = source;
  VORNASK_RUN_LIMITS(VORNASK_RUN_LIMIT_READ)
#undef VORNASK_RUN_LIMIT_READ
  return l;
}

// One writer for both forms, so the embedded status text and the Python
// dictionary can never disagree on a key or its order.
nlohmann::ordered_json limits_to_pydict(const ResourceLimits& l) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
#define VORNASK_RUN_LIMIT_ENTRY(field, source) o[#field] = l.field;
  VORNASK_RUN_LIMITS(VORNASK_RUN_LIMIT_ENTRY)
#undef VORNASK_RUN_LIMIT_ENTRY
  return o;
}

void limits_to_json(const ResourceLimits& l, std::string& out) { out += limits_to_pydict(l).dump(); }

}  // namespace vornask
