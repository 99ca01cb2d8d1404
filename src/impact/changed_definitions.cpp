// The definitions a change touches and what the report says about each.
// No definition search is built yet: a run reports no definition, no layout
// change and no unanalysed file, and its report holds the run-wide lists.
#include "impact/run.hpp"

namespace vornask {

void find_changed_definitions(ImpactRun&) {}

void resolve_revisions(ImpactRun&) {}

void select_targets(ImpactRun&) {}

void analyse_target(ImpactRun&, const Fragment&) {}

void list_unanalysed_files(ImpactRun&) {}

}  // namespace vornask
