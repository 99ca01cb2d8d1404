// The declaration of every edge builder, one shape for all, expanded from the
// builder table: build() for each, discover_related_files() for those that
// propose related files, build_pairs() for those that link whole groups. Each
// builder defines them in its own source file; its row() comes from the
// registry.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

#define VORNASK_BUILDER_SHAPE_BUILDS
#define VORNASK_BUILDER_SHAPE_FALLBACK
#define VORNASK_BUILDER_SHAPE_DISCOVERS                                                                    \
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,                \
                                                  const std::vector<std::string>& candidates,             \
                                                  std::string_view root, const ContentCache* content_cache) \
      const override;
#define VORNASK_BUILDER_SHAPE_DISCOVERS_GROUPS \
  VORNASK_BUILDER_SHAPE_DISCOVERS               \
  BuilderPairs build_pairs(std::span<const Fragment> fragments, std::string_view root) const override;
#define EDGE_BUILDER(group, Type, name, category, shape, ...)                                   \
  class Type final : public EdgeBuilder {                                                         \
   public:                                                                                        \
    EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;    \
    VORNASK_BUILDER_SHAPE_##shape const BuilderRow& row() const override;                        \
  };
#include "edges/builders.def"
#undef VORNASK_BUILDER_SHAPE_BUILDS
#undef VORNASK_BUILDER_SHAPE_FALLBACK
#undef VORNASK_BUILDER_SHAPE_DISCOVERS
#undef VORNASK_BUILDER_SHAPE_DISCOVERS_GROUPS

}  // namespace vornask
