// End-to-end look at one builder: the edge categories between two files of a
// small working tree with every builder on, and with the named one disabled.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "support/edge_fixtures.hpp"
#include "support/graph_probe.hpp"

namespace vornask::testing {

struct BuilderProbe {
  std::set<std::string> with_builder;
  std::set<std::string> without_builder;
};

inline std::optional<BuilderProbe> probe_builder(const TempDir& dir, const char* builder, const std::string& from,
                                                 const std::string& to) {
  BuilderProbe out;
  {
    EnvVar on("VORNASK_DISABLE_BUILDERS", nullptr);
    auto g = build_project_graph_model(dir.path());
    if (!g.has_value()) return std::nullopt;
    out.with_builder = edge_categories_between(**g, from, to);
  }
  EnvVar off("VORNASK_DISABLE_BUILDERS", builder);
  auto g = build_project_graph_model(dir.path());
  if (!g.has_value()) return std::nullopt;
  out.without_builder = edge_categories_between(**g, from, to);
  return out;
}

}  // namespace vornask::testing
