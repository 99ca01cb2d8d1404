// What counts as a test file and which file a test belongs to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace vornask
