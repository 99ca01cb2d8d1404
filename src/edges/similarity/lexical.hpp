// Links fragments whose identifier vocabularies overlap (TF-IDF cosine over
// rare terms), weighted from the two files' language profiles.
#pragma once

#include <string>
#include <string_view>

#include "edges/base.hpp"
#include "weights.hpp"

namespace vornask {

class LexicalEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::string_view type_name() const override { return "LexicalEdgeBuilder"; }
};

}  // namespace vornask
