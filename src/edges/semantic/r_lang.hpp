// R scripts and R Markdown linked to the scripts they source and to the
// functions, S4 classes and S4 methods they call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace r_lang {

bool is_r_path(std::string_view path);
// Functions bound with <-, S4 classes and the generics of S4 methods.
StringSet definitions(std::string_view text);
StringSet source_targets(std::string_view text);

}  // namespace r_lang

class RLangEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::R_SOURCE, edge_kind::R_FN, edge_kind::R_S4};
  }
  std::string_view type_name() const override { return "RLangEdgeBuilder"; }
};

}  // namespace vornask
