// Definitions the change removes, with the places that still name them.
// Not searched yet: a run reports no removed definition.
#include "impact/run.hpp"

namespace vornask {

void append_removed_definitions(ImpactRun&) {}

}  // namespace vornask
