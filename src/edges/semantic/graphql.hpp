// GraphQL schema fragments linked by the types they define, use and extend.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace graphql {

StringSet type_definitions(std::string_view text);
StringSet extended_types(std::string_view text);
// Field and argument types (built-in scalars left out), implements lists and
// union members.
StringSet type_references(std::string_view text);

}  // namespace graphql

}  // namespace vornask
