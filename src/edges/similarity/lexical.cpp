#include "edges/similarity/lexical.hpp"

namespace vornask {

EdgeMap LexicalEdgeBuilder::build(std::span<const Fragment> /*fragments*/, std::string_view /*root*/) const {
  return {};
}

}  // namespace vornask
