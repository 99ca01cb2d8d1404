// Stylesheets linked to the stylesheets they import.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace css {

bool is_stylesheet_path(std::string_view path);
// The quoted targets of @import, @use and @forward rules at a line start.
StringSet import_targets(std::string_view text);
// The files Sass tries for an extension-less @use or @import target:
// "a/b.scss" and the partial "a/_b.scss"; none for other targets.
std::vector<std::string> sass_candidates(std::string_view target);

}  // namespace css

}  // namespace vornask
