// Nix expressions linked to the files they import.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace nix {

// Paths after import and callPackage, and bare paths starting with "./".
StringSet path_references(std::string_view text);

}  // namespace nix

}  // namespace vornask
