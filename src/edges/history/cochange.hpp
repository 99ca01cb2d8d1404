// Links files that recent history shows changing in the same commits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "edges/builders.hpp"
#include "run/resource.hpp"

namespace vornask {

struct CochangeParams {
  std::uint64_t min_cochanges;         // 2
  std::uint64_t max_files_per_commit;  // 30
  std::uint64_t max_commits;           // 500
  double weight_scale;                 // 0.1
};
const CochangeParams& cochange_params();

// The revision whose history the co-change builder reads: the base label that
// the pipeline stores on the run's governor while preparing the run. None
// without a current governor or label; the builder then reads "HEAD".
std::optional<std::string> current_run_revision();

}  // namespace vornask
