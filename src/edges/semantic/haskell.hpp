// Haskell sources linked to the declarations of the modules they import, of
// the classes and types of their instance heads, and of the types and
// functions they mention.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace haskell {

bool is_haskell_path(std::string_view path);
// Imported module names, dotted, as written.
StringSet imported_modules(std::string_view text);
// Declared module names.
StringSet module_name(std::string_view text);
// Declared types, classes and first-column signatures.
StringSet declarations(std::string_view text);

}  // namespace haskell

}  // namespace vornask
