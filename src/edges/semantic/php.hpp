// PHP sources linked to the files they include, the classes and functions they
// import, extend or implement, and the declarations of the names they mention.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace php {

bool is_php_path(std::string_view path);
// Declared functions and class-like names.
StringSet declarations(std::string_view text);
// The last namespace segment of each `use`.
StringSet use_names(std::string_view text);
StringSet include_targets(std::string_view text);
// Names after `extends` and `implements`, without their namespaces.
StringSet parent_names(std::string_view text);

}  // namespace php

class PhpEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::PHP_USE, edge_kind::PHP_REQUIRE, edge_kind::PHP_INHERITANCE, edge_kind::PHP_TYPE};
  }
  std::string_view type_name() const override { return "PhpEdgeBuilder"; }
};

}  // namespace vornask
