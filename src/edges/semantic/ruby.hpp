// Ruby sources linked to the files they require, the modules they mix in and
// the constants they mention.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace ruby {

bool is_ruby_path(std::string_view path);
// Last segments of defined classes, modules and methods.
StringSet definitions(std::string_view text);
StringSet require_targets(std::string_view text);
// The require targets without repeats, in text order.
std::vector<std::string> require_targets_in_order(std::string_view text);

}  // namespace ruby

}  // namespace vornask
