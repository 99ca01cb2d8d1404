// Looks into the project graph of a small working tree: which edge
// categories join the fragments of one file to those of another.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "analytics/analytics.hpp"
#include "support/temp_repo.hpp"

namespace vornask::testing {

// `from` and `to` are root-relative file names; a node belongs to a file when
// its path is the file's full path or the name itself.
inline std::set<std::string> edge_categories_between(const GraphModel& g, std::string_view from, std::string_view to) {
  auto is_file = [&](std::uint32_t node, std::string_view rel) {
    const std::string& p = g.node_ids[node].path;
    return p == rel || (p.size() > rel.size() && p.ends_with(rel) && p[p.size() - rel.size() - 1] == '/' &&
                        p.starts_with(g.root));
  };
  std::set<std::string> out;
  for (const ModelEdge& e : g.edges)
    if (is_file(e.source, from) && is_file(e.target, to)) out.insert(category_name(e.category));
  return out;
}

// Five more files that repeat `words`: no identifier the fixture's files
// share stays rare enough for the shared-identifier fallback to link them,
// so the category a pair shows is that of the builder under test.
inline void repeat_words_elsewhere(const TempDir& dir, const std::string& words) {
  for (int i = 0; i < 5; ++i) dir.write("notes/words" + std::to_string(i) + ".txt", words);
}

}  // namespace vornask::testing
