// Governors in states a test wants to start from.
#pragma once

#include "run/resource.hpp"

namespace vornask::testing {

// A governor of a withdrawn run: its first poll stops and records "cancelled".
inline GovernorHandle cancelled_governor() {
  CancelToken token;
  GovernorHandle governor;
  {
    CancelTokenScope scope(token.flag());
    governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  }
  token.cancel();
  return governor;
}

// A governor whose deadline has passed: its first poll stops and records "deadline".
inline GovernorHandle expired_governor() {
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_wall_secs = 0;
  return new_resource_governor(limits, UNLIMITED);
}

}  // namespace vornask::testing
