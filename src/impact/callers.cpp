// The caller search of a changed definition and its test evidence. Neither
// is built yet: a target has no caller and no static test link or
// registration, so a run that knows tests marks its targets untested.
#include "impact/run.hpp"

namespace vornask {

TargetCallers find_target_callers(ImpactRun&, const Fragment&) { return {}; }

bool target_has_test_evidence(ImpactRun&, const Fragment&) { return false; }

}  // namespace vornask
