// Zig sources linked to the files they import and to the functions and
// containers whose names they use or call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace zig {

bool is_zig_path(std::string_view path);
// Declared functions and containers.
StringSet declarations(std::string_view text);
StringSet import_targets(std::string_view text);

}  // namespace zig

}  // namespace vornask
