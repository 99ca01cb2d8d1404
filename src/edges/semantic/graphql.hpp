// GraphQL schema fragments linked by the types they define, use and extend.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace graphql {

StringSet type_definitions(std::string_view text);
StringSet extended_types(std::string_view text);
// Field and argument types (built-in scalars left out), implements lists and
// union members.
StringSet type_references(std::string_view text);

}  // namespace graphql

class GraphqlEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::GRAPHQL_TYPE_REF, edge_kind::GRAPHQL_EXTEND}; }
  std::string_view type_name() const override { return "GraphqlEdgeBuilder"; }
};

}  // namespace vornask
