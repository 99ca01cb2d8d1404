// Bazel build files linked to the packages their labels name, the extension
// files they load and the sources their srcs lists name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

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

}  // namespace vornask
