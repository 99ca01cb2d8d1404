// Container builds: Dockerfiles linked to what they copy in and to the run's
// environment files, Compose files to their Dockerfiles, build paths,
// contexts and mounted host paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace docker {

bool is_dockerfile(std::string_view path);
bool is_compose_file(std::string_view path);
bool is_env_file(std::string_view path);

// The sources of the COPY and ADD instructions of a Dockerfile text.
StringSet copy_sources(std::string_view text);
// The build paths and mounted host paths of a Compose text.
StringSet compose_references(std::string_view text);

}  // namespace docker

}  // namespace vornask
