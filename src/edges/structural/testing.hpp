// What counts as a test file, which file a test belongs to, and the builder
// that links tests to the code they test.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "edges/base.hpp"

namespace vornask {

// The one test-file rule. Pass a path relative to the repository root: every
// component is looked at, so directories above the repository would count too.
bool is_test_path(std::string_view path);
// The lower-cased stem the file under test is expected to have (test_parser
// -> parser, ParserTest -> parser); nothing when no convention applies.
std::optional<std::string> tested_base_name(std::string_view stem);

// Test file of the test edges: the test-path rule on the path relative to
// `root` (the path as given when it is not under the root), or the extension
// ".t".
bool is_test_file(std::string_view path, std::string_view root);

class TestEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::optional<std::string_view> category() const override { return "test_edge"; }
  std::string_view type_name() const override { return "TestEdgeBuilder"; }
};

}  // namespace vornask
