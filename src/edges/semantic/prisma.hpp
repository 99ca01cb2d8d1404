// Prisma schemas linked by the models they mention, and client code linked
// to every schema.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace prisma {

// Model names, then enum names.
StringSet model_names(std::string_view text);
// Capitalised words of two or more characters, scalar types left out.
StringSet capitalized_refs(std::string_view text);
bool uses_prisma_client(const Fragment& fragment);

}  // namespace prisma

class PrismaEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::PRISMA_SCHEMA, edge_kind::PRISMA_CLIENT}; }
  std::string_view type_name() const override { return "PrismaEdgeBuilder"; }
};

}  // namespace vornask
