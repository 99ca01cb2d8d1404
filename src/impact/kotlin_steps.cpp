// The Kotlin branch of the definition phases. Without the Kotlin facts of
// the old revision a changed Kotlin declaration gives no public API
// contract, and no removed Kotlin declaration is reported.
#include "impact/run.hpp"

namespace vornask {

bool kotlin_public_api_changed(ImpactRun&, const Fragment&) { return false; }

void append_removed_kotlin_declarations(ImpactRun&) {}

}  // namespace vornask
