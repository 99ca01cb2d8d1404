// Links between the parts of prose documents: consecutive sections and
// chunks, in-page anchor links to the section they name, shared citations.
#pragma once

#include <string>
#include <string_view>

#include "edges/builders.hpp"

namespace vornask {

// The anchor slug of a heading or an anchor ("## Getting Started" -> "getting-started").
std::string heading_slug(std::string_view text);

}  // namespace vornask
