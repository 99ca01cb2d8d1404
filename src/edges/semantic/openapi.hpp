// OpenAPI and Swagger documents linked through their $ref references.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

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

}  // namespace vornask
