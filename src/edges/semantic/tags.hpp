// Fallback links between fragments of different files that share a rare
// identifier, for files no dedicated language builder understands.
#pragma once

#include "edges/base.hpp"

namespace vornask {

// Identifiers every code file is full of; ignored in code files.
const StringSet& generic_identifier_stopwords();

class TagsEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::SHARED_TAG}; }
  bool weights_from_table() const override { return false; }
  std::string_view type_name() const override { return "TagsEdgeBuilder"; }
  bool is_fallback() const override { return true; }
};

}  // namespace vornask
