// Helm charts: templates linked to the values they read, the named templates
// they include and their chart's definition.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"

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

class HelmEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::HELM_VALUE, edge_kind::HELM_TOP_LEVEL_VALUE, edge_kind::HELM_NAMED_TEMPLATE, edge_kind::HELM_CHART}; }
  bool weights_from_table() const override { return false; }
  std::string_view type_name() const override { return "HelmEdgeBuilder"; }
};

}  // namespace vornask
