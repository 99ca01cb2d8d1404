// Hotspots: the files whose edges reach the most other files.
#include "analytics/analytics.hpp"
#include "analytics/internal.hpp"

#include "lang/sanitize.hpp"

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "intake/governed_parse.hpp"

#include "intake/candidate_files.hpp"
#include "edges/mod.hpp"
#include "config/effective_config.hpp"
#include "git/git.hpp"
#include "rank/graph.hpp"
#include "pipeline/pipeline.hpp"
#include "run/resource.hpp"
#include "lang/tokens.hpp"

#include <xxhash.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <cmath>
#include <limits>
#include <array>
#include <span>
#include <map>
#include <unordered_set>
#include <nlohmann/json.hpp>
#include "analytics/internal.hpp"

namespace vornask {

namespace {

// Collapses the graph's edges to distinct ordered pairs of different files, counts how many files
// each one points at, and scores files by that count against the largest. Fragments and nodes
// share one interner for their paths, so the per-file arrays can only be sized once both have been
// added. Only files that own a fragment get a row; others still count as targets and towards the
// maximum.
constexpr double kHotspotScale = 0.5;

}  // namespace

std::vector<HotspotRow> hotspots(const GraphModel& g, std::uint64_t top, const CategoryFilter& filter) {
  auto root = utf8_root(g);
  AnalyticsInterner files;
  bool fresh = false;
  std::vector<std::uint32_t> file_set;  // file numbers of the fragments' files
  for (const auto& f : g.fragments) {
    std::uint32_t k = files.add(root_relative_display(f.path, root), fresh);
    if (fresh) file_set.push_back(k);
  }
  std::vector<std::uint32_t> node_file(g.node_ids.size());
  for (std::size_t n = 0; n < g.node_ids.size(); ++n) {
    node_file[n] = files.add(root_relative_display(g.node_ids[n].path, root), fresh);
  }
  std::vector<std::uint32_t> out_degree(files.size(), 0);
  std::unordered_set<std::uint64_t, AnalyticsPairHash> seen;
  for (const auto& e : g.edges) {
    // An unset filter lets every category through, while one that is set but empty lets none
    // through.
    if (filter && (filter->empty() || !filter->count(e.category))) continue;
    if (e.source >= node_file.size() || e.target >= node_file.size()) continue;
    const std::uint32_t s = node_file[e.source];
    const std::uint32_t t = node_file[e.target];
    if (s == t) continue;
    // Several edges between the same two files count once; the opposite direction is a different
    // key.
    if (seen.insert(pair_key(s, t)).second) out_degree[s] += 1;
  }
  const std::uint32_t max = out_degree.empty() ? 0 : *std::max_element(out_degree.begin(), out_degree.end());
  // Also keeps the division below from meeting a zero maximum.
  if (max == 0) return {};
  std::vector<HotspotRow> rows;
  rows.reserve(file_set.size());
  for (std::uint32_t f : file_set) {
    HotspotRow r;
    r.file = files.key(f);
    r.out_degree = out_degree[f];
    // A degree of 3 against a maximum of 4 scores 0.75 * 0.5 = 0.375.
    r.score = round_places(static_cast<double>(r.out_degree) / static_cast<double>(max) * kHotspotScale, 4);
    rows.push_back(std::move(r));
  }
  std::sort(rows.begin(), rows.end(), [](const HotspotRow& a, const HotspotRow& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.file < b.file;
  });
  if (rows.size() > top) rows.resize(static_cast<std::size_t>(top));
  // Converted after sorting and cutting, so ties are broken on the interned text, not the shown
  // one.
  for (auto& r : rows) r.file = shown_path(r.file);
  return rows;
}

}  // namespace vornask
