// Lua sources linked to the modules and files they load and to the functions
// named like the objects they call into and the identifiers they use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace lua {

bool is_lua_path(std::string_view path);
// Defined functions, without the table or object they hang on.
StringSet function_names(std::string_view text);
// Required modules and dofile paths, as written.
StringSet require_targets(std::string_view text);

}  // namespace lua

}  // namespace vornask
