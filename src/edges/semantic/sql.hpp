// SQL files linked through the database objects they create and use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace sql {

// Lower-cased names created at a line start, keywords left out.
StringSet created_objects(std::string_view text);
// Lower-cased names of used tables and foreign-key targets, keywords left out.
StringSet table_references(std::string_view text);

}  // namespace sql

class SqlEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::SQL_FK, edge_kind::SQL_TABLE_REF}; }
  std::string_view type_name() const override { return "SqlEdgeBuilder"; }
};

}  // namespace vornask
