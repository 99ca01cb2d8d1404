// Container builds: Dockerfiles linked to what they copy in and to the run's
// environment files, Compose files to their Dockerfiles, build paths,
// contexts and mounted host paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"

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

class DockerEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::DOCKER_COPY, edge_kind::DOCKER_ENV_FILE, edge_kind::DOCKER_COMPOSE_BUILD}; }
  bool weights_from_table() const override { return false; }
  std::string_view type_name() const override { return "DockerEdgeBuilder"; }
};

}  // namespace vornask
