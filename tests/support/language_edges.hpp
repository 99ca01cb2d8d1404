// Shared pieces of the language builders' tests: the two forms paths come in,
// a built edge map beside its fragments, and a governor that stops a build
// once it has been charged with more than a few edges.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edges/base.hpp"
#include "run/resource.hpp"

namespace vornask::testing {

// Fragments and discovery lists come root-joined from the pipeline and
// root-relative from other callers; the tables run in both forms.
struct PathForm {
  const char* name;
  std::string prefix;
};
inline constexpr const char* kTestRoot = "/repo";
inline const PathForm kPathForms[] = {{"root-joined", "/repo/"}, {"root-relative", ""}};

struct BuiltMap {
  std::vector<Fragment> fragments;
  EdgeMap edges;
  const FragmentId& id(std::size_t i) const { return fragments[i].id; }
  double w(std::size_t a, std::size_t b) const { return edges.weight(fragments[a].id, fragments[b].id); }
};

inline BuiltMap build_map(const EdgeBuilder& builder, std::vector<Fragment> fragments,
                          std::string_view root = kTestRoot) {
  BuiltMap b{std::move(fragments), {}};
  b.edges = builder.build(b.fragments, root);
  return b;
}

// `paths` joined to `root` when `joined`, as given otherwise.
inline std::vector<std::string> in_form(bool joined, const std::string& root, std::vector<std::string> paths) {
  if (joined)
    for (auto& p : paths) p = root + "/" + p;
  return paths;
}

// A governor that refuses once more than `limit` edge contributions are charged.
inline GovernorHandle governor_with_edge_limit(std::uint64_t limit) {
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_edge_contributions = limit;
  return new_resource_governor(limits, UNLIMITED);
}

}  // namespace vornask::testing
