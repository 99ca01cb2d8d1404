// Compiled on its own by a check that expects the compiler to refuse it: a
// failure dropped on the floor must stop the build, not slip through.
#include "base/error.hpp"

namespace vornask {

Result<int> discarded_result_made();
GitResult<int> discarded_result_read();

void discarded_result_drop() {
#if defined(VORNASK_DROP_GIT)
  discarded_result_read();
#elif defined(VORNASK_DROP_RESULT)
  discarded_result_made();
#else
  // Kept results compile: the check fails for the drop, not for the file.
  if (!discarded_result_made() || !discarded_result_read()) return;
  (void)discarded_result_made();
#endif
}

}  // namespace vornask
