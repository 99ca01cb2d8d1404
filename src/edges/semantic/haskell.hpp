// Haskell sources linked to the declarations of the modules they import, of
// the classes and types of their instance heads, and of the types and
// functions they mention.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace haskell {

bool is_haskell_path(std::string_view path);
// Imported module names, dotted, as written.
StringSet imported_modules(std::string_view text);
// Declared module names.
StringSet module_name(std::string_view text);
// Declared types, classes and first-column signatures.
StringSet declarations(std::string_view text);

}  // namespace haskell

class HaskellEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::HASKELL_IMPORT, edge_kind::HASKELL_TYPE, edge_kind::HASKELL_FN, edge_kind::HASKELL_INSTANCE};
  }
  std::string_view type_name() const override { return "HaskellEdgeBuilder"; }
};

}  // namespace vornask
