// Nim sources linked to the files they import or include and to the
// declarations of the procedures and types they call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace nim {

bool is_nim_path(std::string_view path);
// Declared procedures and types.
StringSet declarations(std::string_view text);
// Imported and included module paths, std/ and pkg/ ones left out, without
// repeats, in text order (import lines, then from-imports, then includes).
std::vector<std::string> imported_modules(std::string_view text);

}  // namespace nim

class NimEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::NIM_IMPORT, edge_kind::NIM_TYPE, edge_kind::NIM_FN};
  }
  std::string_view type_name() const override { return "NimEdgeBuilder"; }
};

}  // namespace vornask
