// Signature fragments: the decorators and header of every definition of five
// lines or more, so selection can show a definition's shape without its body.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/types.hpp"

namespace vornask {

// New signature fragments, in the order of their sources; never changes the
// given fragments.
std::vector<Fragment> split_large_fragments(const std::vector<Fragment>& fragments);

// No fewer than split_large_fragments makes of these, found without reading
// a text: a list can be given room for them before it grows.
std::size_t signature_fragments_at_most(std::span<const Fragment> fragments);

}  // namespace vornask
