// Erlang sources linked to the headers they include, to the modules they name
// as behaviours, imports and remote-call targets, and to the function heads
// of the names they mention.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace erlang {

bool is_erlang_path(std::string_view path);
// Names of function clause heads that start in the first column.
StringSet function_heads(std::string_view text);
// Included paths and the modules of behaviours, imports and remote calls.
StringSet referenced_names(std::string_view text);

}  // namespace erlang

class ErlangEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::ERLANG_INCLUDE, edge_kind::ERLANG_BEHAVIOUR, edge_kind::ERLANG_CALL};
  }
  std::string_view type_name() const override { return "ErlangEdgeBuilder"; }
};

}  // namespace vornask
