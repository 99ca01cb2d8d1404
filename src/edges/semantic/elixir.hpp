// Elixir sources linked to the modules their directives and qualified names
// reach and to the functions they use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace elixir {

bool is_elixir_path(std::string_view path);
// Modules named by alias, import, use, require and @behaviour, as written.
StringSet module_refs(std::string_view text);
StringSet def_names(std::string_view text);

}  // namespace elixir

}  // namespace vornask
