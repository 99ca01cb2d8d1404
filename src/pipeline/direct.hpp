// The direct road: every fragment of the changed files, no scoring or
// selection.
#pragma once

#include "base/error.hpp"
#include "pipeline/pipeline.hpp"

namespace vornask {

Result<RunResult> direct_context(const ContextRequest& request);

}  // namespace vornask
