// Clojure sources and EDN data linked to the namespaces their :require, :use
// and :import vectors name and to the definitions of the names they call or
// mention.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace clojure {

bool is_clojure_path(std::string_view path);
StringSet def_names(std::string_view text);
// Namespaces (and their last segments) of :require vectors, namespaces of
// :use vectors and the words of :import vectors.
StringSet ns_requires(std::string_view text);

}  // namespace clojure

class ClojureEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::CLOJURE_REQUIRE, edge_kind::CLOJURE_FN};
  }
  std::string_view type_name() const override { return "ClojureEdgeBuilder"; }
};

}  // namespace vornask
