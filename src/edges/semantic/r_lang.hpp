// R scripts and R Markdown linked to the scripts they source and to the
// functions, S4 classes and S4 methods they call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace r_lang {

bool is_r_path(std::string_view path);
// Functions bound with <-, S4 classes and the generics of S4 methods.
StringSet definitions(std::string_view text);
StringSet source_targets(std::string_view text);

}  // namespace r_lang

}  // namespace vornask
