// Swift fragments linked by imported modules, conformance lists, extensions
// and type names that other Swift fragments declare; and the files a change to
// Swift files imports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace swift {

bool is_swift_path(std::string_view path);
// The module of every import line; an import of one declaration ("import
// struct Geometry.Point") names its module too.
StringSet imported_modules(std::string_view text);
// Type names, then function names, that the text declares, as written.
StringSet declarations(std::string_view text);

}  // namespace swift

}  // namespace vornask
