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

}  // namespace vornask::testing
