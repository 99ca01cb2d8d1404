// Elixir sources linked to the modules their directives and qualified names
// reach and to the functions they use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace elixir {

bool is_elixir_path(std::string_view path);
// Modules named by alias, import, use, require and @behaviour, as written.
StringSet module_refs(std::string_view text);
StringSet def_names(std::string_view text);

}  // namespace elixir

class ElixirEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::ELIXIR_USE, edge_kind::ELIXIR_ALIAS, edge_kind::ELIXIR_BEHAVIOUR, edge_kind::ELIXIR_FN};
  }
  std::string_view type_name() const override { return "ElixirEdgeBuilder"; }
};

}  // namespace vornask
