// Ansible YAML and Jinja files linked to the task files, roles, variable
// files and templates they name, and the files of one role to each other.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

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

}  // namespace vornask
