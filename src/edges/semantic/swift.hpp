// Swift fragments linked by imported modules, conformance lists, extensions
// and type names that other Swift fragments declare; and the files a change to
// Swift files imports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"

namespace vornask {

namespace swift {

bool is_swift_path(std::string_view path);
// The module of every import line; an import of one declaration ("import
// struct Geometry.Point") names its module too.
StringSet imported_modules(std::string_view text);
// Type names, then function names, that the text declares, as written.
StringSet declarations(std::string_view text);

}  // namespace swift

class SwiftEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::SWIFT_IMPORT, edge_kind::SWIFT_CONFORMANCE, edge_kind::SWIFT_EXTENSION, edge_kind::SWIFT_TYPE};
  }
  std::string_view type_name() const override { return "SwiftEdgeBuilder"; }
};

}  // namespace vornask
