// C, C++ and Objective-C fragments linked by includes, calls, type
// references and inheritance, and every header to the sources of its stem in
// its directory; and the headers and sources a change to them pulls in, two
// include hops deep.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace c_family {

// The path's lower-case extension is one of C_FAMILY_EXTENSIONS.
bool is_c_family_path(std::string_view path);
// Every "#include" and "#import" target as written and, for a target with a
// "/", also the text after its last "/".
StringSet include_targets(std::string_view text);

}  // namespace c_family

}  // namespace vornask
