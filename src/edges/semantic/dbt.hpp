// dbt models linked through ref(), source() and macro calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace dbt {

// A .sql fragment whose own text holds "{{ ref(", "{{ source(" or "{{ config(".
bool is_dbt_model(const Fragment& fragment);
bool has_model_text(std::string_view text);
StringSet ref_names(std::string_view text);
// The table names (second argument) of source() calls.
StringSet source_refs(std::string_view text);
// Names called at the opening of an expression, Jinja keywords left out.
StringSet macro_calls(std::string_view text);

}  // namespace dbt

class DbtEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::DBT_REF, edge_kind::DBT_SOURCE, edge_kind::DBT_MACRO}; }
  std::string_view type_name() const override { return "DbtEdgeBuilder"; }
};

}  // namespace vornask
