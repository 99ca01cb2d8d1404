// Nix expressions linked to the files they import.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace nix {

// Paths after import and callPackage, and bare paths starting with "./".
StringSet path_references(std::string_view text);

}  // namespace nix

class NixEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::NIX_IMPORT}; }
  std::string_view type_name() const override { return "NixEdgeBuilder"; }
};

}  // namespace vornask
