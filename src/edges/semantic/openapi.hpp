// OpenAPI and Swagger documents linked through their $ref references.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace openapi {

// A .yaml, .yml or .json path.
bool is_openapi_path(std::string_view path);
// "openapi:" or "swagger:" on one of the first five lines.
bool is_openapi_document(std::string_view text);
// Schema names declared under components/schemas, read by indentation.
StringSet component_schema_names(std::string_view text);
// The file parts of external references, trimmed.
StringSet external_ref_files(std::string_view text);

}  // namespace openapi

class OpenapiEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::OPENAPI_INTERNAL_REF, edge_kind::OPENAPI_EXTERNAL_REF}; }
  std::string_view type_name() const override { return "OpenapiEdgeBuilder"; }
};

}  // namespace vornask
