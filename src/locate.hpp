// The locate run: the context pipeline's prepare and selection, rendered as
// the compact "vornask.locate.v1" document of ranked locations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace vornask {

struct LocateRequest {
  std::string root_dir;
  std::string diff_range;  // empty: no range
  std::optional<std::uint32_t> budget_tokens;
  double alpha = 0.6;
  std::optional<double> tau;
  std::uint8_t scoring_mode = 1;
  std::uint64_t timeout_secs = 300;
  std::vector<std::string> paths;
};

// The compact JSON text of the locate document.
Result<std::string> run_locate(const LocateRequest& request);

}  // namespace vornask
