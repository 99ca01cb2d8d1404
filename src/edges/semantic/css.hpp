// Stylesheets linked to the stylesheets they import.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace css {

bool is_stylesheet_path(std::string_view path);
// The quoted targets of @import, @use and @forward rules at a line start.
StringSet import_targets(std::string_view text);
// The files Sass tries for an extension-less @use or @import target:
// "a/b.scss" and the partial "a/_b.scss"; none for other targets.
std::vector<std::string> sass_candidates(std::string_view target);

}  // namespace css

class CssEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::CSS_IMPORT}; }
  std::string_view type_name() const override { return "CssEdgeBuilder"; }
};

}  // namespace vornask
