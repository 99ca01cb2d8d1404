// Julia sources linked to the files they include, the modules they use or
// import, and the declarations of the names they mention.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace julia {

bool is_julia_path(std::string_view path);
// Declared functions, macros, structs and abstract types.
StringSet declarations(std::string_view text);
// Used and imported modules, and included files as written.
StringSet module_refs(std::string_view text);

}  // namespace julia

class JuliaEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::JULIA_USING, edge_kind::JULIA_INCLUDE, edge_kind::JULIA_TYPE, edge_kind::JULIA_FN};
  }
  std::string_view type_name() const override { return "JuliaEdgeBuilder"; }
};

}  // namespace vornask
