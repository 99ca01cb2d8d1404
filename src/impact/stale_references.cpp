// File-level findings: references that still name deleted or renamed paths,
// and the schema contracts of the changed files with the contract order.
// Not searched yet: a run reports none of them.
#include "impact/run.hpp"

namespace vornask {

void add_schema_contracts(ImpactRun&) {}

void order_and_cap_contracts(ImpactRun&) {}

void find_stale_references(ImpactRun&) {}

}  // namespace vornask
