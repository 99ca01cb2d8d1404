// Nim sources linked to the files they import or include and to the
// declarations of the procedures and types they call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace nim {

bool is_nim_path(std::string_view path);
// Declared procedures and types.
StringSet declarations(std::string_view text);
// Imported and included module paths, std/ and pkg/ ones left out, without
// repeats, in text order (import lines, then from-imports, then includes).
std::vector<std::string> imported_modules(std::string_view text);

}  // namespace nim

}  // namespace vornask
