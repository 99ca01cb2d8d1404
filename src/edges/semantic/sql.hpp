// SQL files linked through the database objects they create and use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace sql {

// Lower-cased names created at a line start, keywords left out.
StringSet created_objects(std::string_view text);
// Lower-cased names of used tables and foreign-key targets, keywords left out.
StringSet table_references(std::string_view text);

}  // namespace sql

}  // namespace vornask
