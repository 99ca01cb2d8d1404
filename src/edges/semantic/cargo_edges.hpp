// Cargo manifests linked to their crate entry points, path dependencies and
// workspace members.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace cargo_edges {

bool is_cargo_manifest(std::string_view path);
// The quoted members of the first [workspace] members array, as written.
std::vector<std::string> workspace_members(std::string_view text);
// (name, path) of inline-table dependencies with a path key.
std::vector<std::pair<std::string, std::string>> path_dependencies(std::string_view text);
// Bin paths, the lib path, then src/lib.rs and src/main.rs unless named.
std::vector<std::string> entry_points(std::string_view text);

}  // namespace cargo_edges

}  // namespace vornask
