// CI/CD definitions linked to the scripts and tools their commands run and to
// the nearest package manifest when they drive a JavaScript package manager.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace cicd {

// Recognition works on the root-relative path: the folder tests look at
// every component.
bool is_github_workflow(std::string_view path);
bool is_gitlab_ci(std::string_view path);
bool is_jenkinsfile(std::string_view path);
bool is_noxfile(std::string_view path);
bool is_ci_config(std::string_view path);

// The names a piece of command text passes to known tools or takes from
// script folders.
StringSet script_references(std::string_view text);
// The names of the commands of a CI text, read with the rules of its kind.
StringSet ci_commands(std::string_view path, std::string_view text);

}  // namespace cicd

}  // namespace vornask
