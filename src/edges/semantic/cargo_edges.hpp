// Cargo manifests linked to their crate entry points, path dependencies and
// workspace members.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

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

class CargoEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::optional<std::string_view> category() const override { return "semantic"; }
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::CARGO_WORKSPACE, edge_kind::CARGO_PATH_DEP, edge_kind::CARGO_ENTRY_POINT};
  }
  std::string_view type_name() const override { return "CargoEdgeBuilder"; }
};

}  // namespace vornask
