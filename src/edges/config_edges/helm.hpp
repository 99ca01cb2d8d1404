// Helm charts: templates linked to the values they read, the named templates
// they include and their chart's definition.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace helm {

// Pass the root-relative path: the folder test looks at every component.
bool is_template_file(std::string_view path);
bool is_values_file(std::string_view path);
bool is_chart_file(std::string_view path);

// The nearest directory, the file's own first and at most four above it but
// never above the repository root, that holds a Chart.yaml (or chart.yaml)
// in the run's source. Root-relative ("" is the root); nothing when none
// does or the path lies outside the root.
std::optional<std::string> chart_dir_of(std::string_view path, std::string_view root);

// The dotted key paths (at most four levels) and bare keys of a values text.
StringSet values_keys(std::string_view content);

}  // namespace helm

}  // namespace vornask
