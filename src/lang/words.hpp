// Word sets shared by several layers.
#pragma once

#include "base/types.hpp"

namespace vornask {

// Common identifiers of code and configuration that are never needs.
const WordSet& code_stopwords();

}  // namespace vornask
