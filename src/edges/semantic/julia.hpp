// Julia sources linked to the files they include, the modules they use or
// import, and the declarations of the names they mention.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace julia {

bool is_julia_path(std::string_view path);
// Declared functions, macros, structs and abstract types.
StringSet declarations(std::string_view text);
// Used and imported modules, and included files as written.
StringSet module_refs(std::string_view text);

}  // namespace julia

}  // namespace vornask
