// Weak links between the files of one directory.
#pragma once

#include <cstdint>

#include "edges/builders.hpp"

namespace vornask {

// The most files of one directory that are linked with each other.
inline constexpr std::uint64_t SIBLING_EDGE_PARAM = 20;

}  // namespace vornask
