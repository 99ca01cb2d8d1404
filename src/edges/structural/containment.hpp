// Links each fragment to the innermost fragment of its file that encloses it.
#pragma once

#include "edges/base.hpp"

namespace vornask {

class ContainmentEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::CONTAINMENT}; }
  std::string_view type_name() const override { return "ContainmentEdgeBuilder"; }
};

}  // namespace vornask
