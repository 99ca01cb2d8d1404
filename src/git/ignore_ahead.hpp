// Ignore answers asked ahead of the questions that need them.
#pragma once

#include <string>
#include <vector>

namespace vornask {

// Asks the ignore check of the current IgnoreRulesScope about `rel_paths`
// (root-relative) now, and keeps the answers for the scope's later checks:
// a check whose every path was asked here takes its answers from them
// without a child of its own. A path's answer does not depend on the paths
// asked beside it, so the answers are the ones a check of its own would
// give. A failed or interrupted check keeps nothing, and nothing is kept
// without a current scope. Asked once a scope; later calls do nothing.
void answer_ignore_checks_ahead(const std::vector<std::string>& rel_paths);

}  // namespace vornask
