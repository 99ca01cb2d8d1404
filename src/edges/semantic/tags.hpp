// Fallback links between fragments of different files that share a rare
// identifier, for files no dedicated language builder understands.
#pragma once

#include "edges/builders.hpp"

namespace vornask {

// Identifiers every code file is full of; ignored in code files.
const StringSet& generic_identifier_stopwords();

}  // namespace vornask
