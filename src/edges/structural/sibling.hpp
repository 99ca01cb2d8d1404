// Weak links between the files of one directory.
#pragma once

#include <cstdint>

#include "edges/base.hpp"

namespace vornask {

// The most files of one directory that are linked with each other.
inline constexpr std::uint64_t SIBLING_EDGE_PARAM = 20;

class SiblingEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::optional<std::string_view> category() const override { return "sibling"; }
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::SIBLING}; }
  std::string_view type_name() const override { return "SiblingEdgeBuilder"; }
};

}  // namespace vornask
