// Dart fragments linked by the files their directives name, the types,
// functions and identifiers other Dart fragments define; and the files a
// change to Dart files names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace dart {

bool is_dart_path(std::string_view path);
// The URIs of every import, export, part and part-of directive, exactly as
// written between the quotes (a scheme stays part of it).
StringSet uri_directives(std::string_view text);

}  // namespace dart

}  // namespace vornask
