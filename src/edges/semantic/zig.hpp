// Zig sources linked to the files they import and to the functions and
// containers whose names they use or call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace zig {

bool is_zig_path(std::string_view path);
// Declared functions and containers.
StringSet declarations(std::string_view text);
StringSet import_targets(std::string_view text);

}  // namespace zig

class ZigEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::ZIG_IMPORT, edge_kind::ZIG_TYPE, edge_kind::ZIG_FN};
  }
  std::string_view type_name() const override { return "ZigEdgeBuilder"; }
};

}  // namespace vornask
