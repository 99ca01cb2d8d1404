// Make and CMake files linked to what they name: included files, CMake
// modules and subdirectories, and the source files of recipes and commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace build_system {

bool is_cmake_file(std::string_view path);
bool is_build_file(std::string_view path);

// File names, relative paths and directories as the build file writes them;
// the path chooses CMake or make rules.
StringSet referenced_files(std::string_view path, std::string_view text);

}  // namespace build_system

}  // namespace vornask
