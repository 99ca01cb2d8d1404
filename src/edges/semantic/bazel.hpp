// Bazel build files linked to the packages their labels name, the extension
// files they load and the sources their srcs lists name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace bazel {

bool is_bazel_file(std::string_view path);
StringSet quoted_labels(std::string_view text);
// First arguments of load calls that go on after a comma.
StringSet load_targets(std::string_view text);
// Quoted file names on the lines of srcs lists.
StringSet srcs_files(std::string_view text);
std::optional<std::string> label_package(std::string_view label);

}  // namespace bazel

class BazelEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::optional<std::string_view> category() const override { return "semantic"; }
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::BAZEL_DEPS, edge_kind::BAZEL_LOAD, edge_kind::BAZEL_SRCS};
  }
  std::string_view type_name() const override { return "BazelEdgeBuilder"; }
};

}  // namespace vornask
