// Java, Kotlin and Scala fragments linked by imports, inheritance, type and
// annotation references, shared packages and member uses (Kotlin calls bound
// through the Kotlin model); and the JVM files a change to them names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"

namespace vornask {

class JVMEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::JVM_IMPORT, edge_kind::JVM_INHERITANCE,  edge_kind::JVM_TYPE,
            edge_kind::JVM_MEMBER, edge_kind::JVM_SAME_PACKAGE, edge_kind::JVM_ANNOTATION};
  }
  std::string_view type_name() const override { return "JVMEdgeBuilder"; }
};

}  // namespace vornask
