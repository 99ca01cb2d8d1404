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
// Says that a thread beside will ask the current scope's check ahead, or
// settle it without asking: until it does, a check of the scope on another
// thread waits to learn the paths it will ask, which may answer its own.
// The thread that asks must call settle_ignore_checks_ahead when done, asked
// or not, and must ask no other check of the scope before that.
void plan_ignore_checks_ahead();
void settle_ignore_checks_ahead();
// Waits for the current scope's check asked ahead, when one was asked, and
// tells whether it kept answers. A check that its answers may serve and that
// would otherwise start its own child calls this first: the one asked ahead
// started earlier, so it ends no later than a new one would.
bool wait_for_ignore_checks_ahead();

}  // namespace vornask
