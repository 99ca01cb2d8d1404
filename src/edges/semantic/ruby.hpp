// Ruby sources linked to the files they require, the modules they mix in and
// the constants they mention.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace ruby {

bool is_ruby_path(std::string_view path);
// Last segments of defined classes, modules and methods.
StringSet definitions(std::string_view text);
StringSet require_targets(std::string_view text);
// The require targets without repeats, in text order.
std::vector<std::string> require_targets_in_order(std::string_view text);

}  // namespace ruby

class RubyEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::RUBY_REQUIRE, edge_kind::RUBY_INCLUDE, edge_kind::RUBY_CONST};
  }
  std::string_view type_name() const override { return "RubyEdgeBuilder"; }
};

}  // namespace vornask
