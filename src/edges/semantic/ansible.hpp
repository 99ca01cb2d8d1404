// Ansible YAML and Jinja files linked to the task files, roles, variable
// files and templates they name, and the files of one role to each other.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace ansible {

bool is_ansible_file(std::string_view path);
// What a text names, plus a role task file's own handlers, templates and files.
StringSet file_references(std::string_view text, std::string_view path);
// The names listed under roles: keys.
StringSet role_names(std::string_view text);
// The component after the first "roles" component that has one.
std::optional<std::string> role_from_path(std::string_view path);

}  // namespace ansible

class AnsibleEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::optional<std::string_view> category() const override { return "semantic"; }
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::ANSIBLE_INCLUDE, edge_kind::ANSIBLE_ROLE};
  }
  std::string_view type_name() const override { return "AnsibleEdgeBuilder"; }
};

}  // namespace vornask
