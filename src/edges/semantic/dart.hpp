// Dart fragments linked by the files their directives name, the types,
// functions and identifiers other Dart fragments define; and the files a
// change to Dart files names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"

namespace vornask {

namespace dart {

bool is_dart_path(std::string_view path);
// The URIs of every import, export, part and part-of directive, exactly as
// written between the quotes (a scheme stays part of it).
StringSet uri_directives(std::string_view text);

}  // namespace dart

class DartEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::DART_IMPORT, edge_kind::DART_TYPE, edge_kind::DART_FN, edge_kind::DART_INHERITANCE};
  }
  std::string_view type_name() const override { return "DartEdgeBuilder"; }
};

}  // namespace vornask
