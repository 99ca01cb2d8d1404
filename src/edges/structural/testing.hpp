// The builder that links tests to the code they test.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "edges/base.hpp"
#include "lang/test_paths.hpp"

namespace vornask {

class TestEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::optional<std::string_view> category() const override { return "test_edge"; }
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::TEST_DIRECT, edge_kind::TEST_NAMING, edge_kind::TEST_REVERSE}; }
  std::string_view type_name() const override { return "TestEdgeBuilder"; }
};

}  // namespace vornask
