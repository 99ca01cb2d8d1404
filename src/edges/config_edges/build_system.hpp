// Make and CMake files linked to what they name: included files, CMake
// modules and subdirectories, and the source files of recipes and commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"

namespace vornask {

namespace build_system {

bool is_cmake_file(std::string_view path);
bool is_build_file(std::string_view path);

// File names, relative paths and directories as the build file writes them;
// the path chooses CMake or make rules.
StringSet referenced_files(std::string_view path, std::string_view text);

}  // namespace build_system

class BuildSystemEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::BUILD_SYSTEM_REFERENCE}; }
  bool weights_from_table() const override { return false; }
  std::string_view type_name() const override { return "BuildSystemEdgeBuilder"; }
};

}  // namespace vornask
