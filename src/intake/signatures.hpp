// Signature fragments: the decorators and header of every definition of five
// lines or more, so selection can show a definition's shape without its body.
#pragma once

#include <vector>

#include "base/types.hpp"

namespace vornask {

// New signature fragments, in the order of their sources; never changes the
// given fragments.
std::vector<Fragment> split_large_fragments(const std::vector<Fragment>& fragments);

}  // namespace vornask
