// Links between the parts of prose documents: consecutive sections and
// chunks, in-page anchor links to the section they name, shared citations.
#pragma once

#include <string>
#include <string_view>

#include "edges/base.hpp"

namespace vornask {

// The anchor slug of a heading or an anchor ("## Getting Started" -> "getting-started").
std::string heading_slug(std::string_view text);

class DocumentStructureEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::DOC_STRUCTURE}; }
  std::string_view type_name() const override { return "DocumentStructureEdgeBuilder"; }
};

class AnchorLinkEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::ANCHOR_LINK}; }
  std::string_view type_name() const override { return "AnchorLinkEdgeBuilder"; }
};

class CitationEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::CITATION}; }
  std::string_view type_name() const override { return "CitationEdgeBuilder"; }
};

}  // namespace vornask
