// Protocol Buffers definitions linked by imports and by the types they use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace protobuf {

StringSet declarations(std::string_view text);
// Quoted paths of import statements (plain or public).
StringSet import_paths(std::string_view text);

}  // namespace protobuf

}  // namespace vornask
