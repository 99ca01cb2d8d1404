// Terraform and HCL fragments linked by the names they declare and reference,
// and to the files of the local modules they call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace terraform {

bool is_terraform_path(std::string_view path);
// Names assigned inside locals blocks (nested map keys included).
StringSet locals_entries(std::string_view text);
// Variables, type.name of resources and data sources, locals and modules.
StringSet declarations(std::string_view text);
bool references_any(std::string_view text, const StringSet& names);
// A module source that names a local directory: "./…" or "../…".
bool is_local_source(std::string_view source);

}  // namespace terraform

class TerraformEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::optional<std::string_view> category() const override { return "semantic"; }
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::TERRAFORM_REFERENCE, edge_kind::TERRAFORM_MODULE_SOURCE};
  }
  bool weights_from_table() const override { return false; }
  std::string_view type_name() const override { return "TerraformEdgeBuilder"; }
};

}  // namespace vornask
