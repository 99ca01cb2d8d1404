// Erlang sources linked to the headers they include, to the modules they name
// as behaviours, imports and remote-call targets, and to the function heads
// of the names they mention.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace erlang {

bool is_erlang_path(std::string_view path);
// Names of function clause heads that start in the first column.
StringSet function_heads(std::string_view text);
// Included paths and the modules of behaviours, imports and remote calls.
StringSet referenced_names(std::string_view text);

}  // namespace erlang

}  // namespace vornask
