// PHP sources linked to the files they include, the classes and functions they
// import, extend or implement, and the declarations of the names they mention.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace php {

bool is_php_path(std::string_view path);
// Declared functions and class-like names.
StringSet declarations(std::string_view text);
// The last namespace segment of each `use`.
StringSet use_names(std::string_view text);
StringSet include_targets(std::string_view text);
// Names after `extends` and `implements`, without their namespaces.
StringSet parent_names(std::string_view text);

}  // namespace php

}  // namespace vornask
