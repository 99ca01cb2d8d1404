// C, C++ and Objective-C fragments linked by includes, calls, type
// references and inheritance, and every header to the sources of its stem in
// its directory; and the headers and sources a change to them pulls in, two
// include hops deep.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"

namespace vornask {

namespace c_family {

// The path's lower-case extension is one of C_FAMILY_EXTENSIONS.
bool is_c_family_path(std::string_view path);
// Every "#include" and "#import" target as written and, for a target with a
// "/", also the text after its last "/".
StringSet include_targets(std::string_view text);

}  // namespace c_family

class CFamilyEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  // The header/source pair has a constant weight of its own, beside these rows.
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::C_INCLUDE, edge_kind::C_CALL, edge_kind::C_TYPE, edge_kind::C_INHERITANCE};
  }
  std::string_view type_name() const override { return "CFamilyEdgeBuilder"; }
};

}  // namespace vornask
