// Quotient graphs (fragments grouped by file or directory), their coupling metrics and the graph summary.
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

// The parent of a relative text taken as a path, or none.
std::optional<std::string> parent_of(const std::string& rel) {
  // Trailing slashes go first, so "a/b/" has the parent "a" just as "a/b" does; a lone "/" is left
  // as it is.
  std::string p = rel;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/") return std::nullopt;
  auto pos = p.rfind('/');
  // A bare name has an empty parent, which differs from having none, though group_key turns both
  // into ".".
  if (pos == std::string::npos) return std::string();
  std::string parent = p.substr(0, pos);
  // The only slash was the leading one: the parent of "/x" is "/".
  if (parent.empty()) return std::string("/");
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent;
}

// The key alone decides the grouping: fragments with equal keys share a node in build_quotient. At
// fragment level the line range is part of it, so two fragments over the same lines of one file
// still merge.
std::string group_key(const ModelFragment& f, QuotientLevel level, const std::optional<std::string>& root) {
  std::string rel = root_relative_display(f.path, root);
  switch (level) {
    case QuotientLevel::Fragment:
      return rel + ":" + LineRange{f.start, f.end}.text();
    case QuotientLevel::File:
      return rel;
    case QuotientLevel::Directory: {
      auto parent = parent_of(rel);
      // Files directly under the root, and directories whose text is not valid UTF-8, all gather
      // in the "." group.
      if (parent && !parent->empty() && valid_utf8(*parent)) return *parent;
      return ".";
    }
  }
  return rel;
}

// build_quotient asks for a label only when a group is first met, so at fragment level the symbol
// shown is that of the group's first fragment. Labels may collide, as "a/util" and "b/util" both
// give "util"; only the key identifies a group.
std::string group_label(const ModelFragment& f, QuotientLevel level, const std::string& key) {
  switch (level) {
    case QuotientLevel::Fragment: {
      std::string name = name_or_whole(f.path);
      if (f.symbol) return *f.symbol + " (" + name + ":" + std::to_string(f.start) + ")";
      return name + ":" + LineRange{f.start, f.end}.text();
    }
    case QuotientLevel::File:
      return name_or_whole(f.path);
    case QuotientLevel::Directory: {
      std::string rest = key;
      while (!rest.empty() && rest.back() == '/') rest.pop_back();
      // A key made of slashes alone, such as "/", ends up empty here.
      if (rest.empty()) return ".";
      if (auto n = normal_file_name(rest)) return *n;
      return rest;
    }
  }
  return key;
}

}  // namespace

// Groups the fragments first, then walks the adjacency rows and folds each link into its group's
// internal weight or into an arc between two groups. Nodes keep first-met order, arcs come out
// sorted by source and then target, and arc ends are indexes into q.nodes.
QuotientGraph build_quotient(const GraphModel& g, QuotientLevel level, const std::optional<std::string>& root,
                             const CategoryFilter& filter) {
  QuotientGraph q;
  AnalyticsInterner groups;
  std::vector<std::uint32_t> group_of(g.fragments.size());
  for (std::size_t i = 0; i < g.fragments.size(); ++i) {
    const auto& f = g.fragments[i];
    bool fresh = false;
    std::uint32_t n = groups.add(group_key(f, level, root), fresh);
    // The interner hands out dense numbers, so a fresh n equals q.nodes.size() and the push keeps
    // q.nodes[n] matched to group n.
    if (fresh) {
      QuotientNode node;
      node.id = groups.key(n);
      node.label = group_label(f, level, node.id);
      q.nodes.push_back(std::move(node));
    }
    group_of[i] = n;
    q.nodes[n].fragment_count += 1;
    q.nodes[n].token_count += f.token_count;
  }
  // Without rows the groups still carry their fragment and token counts, but no weights or arcs.
  if (!g.has_rows || g.node_fragment.empty() || g.fragments.empty()) return q;
  const std::size_t nodes = g.node_fragment.size();
  struct Crossing {
    std::uint64_t pair;
    double weight;
    std::uint8_t category;
  };
  std::vector<Crossing> crossing;
  // Both searches rely on g.edges being sorted by source and, within a source, by target.
  auto by_source = [](const ModelEdge& e, std::uint32_t n) { return e.source < n; };
  auto by_target = [](const ModelEdge& e, std::uint32_t t) { return e.target < t; };
  auto row_edges = g.edges.begin();
  for (std::uint32_t n = 0; n < nodes && n + 1 < g.offsets.size(); ++n) {
    // A negative entry means the node has no fragment and so no group; its links are left out, as
    // are links to such nodes below.
    if (g.node_fragment[n] < 0) continue;
    const std::uint32_t sg = group_of[static_cast<std::size_t>(g.node_fragment[n])];
    // The categorised edges of this source: one run of the sorted edge list.
    row_edges = std::lower_bound(row_edges, g.edges.end(), n, by_source);
    // n only rises, so each search can start where the previous one stopped instead of at the
    // front of the list.
    const auto row_end = std::lower_bound(row_edges, g.edges.end(), n + 1, by_source);
    for (std::uint32_t k = g.offsets[n]; k < g.offsets[n + 1] && k < g.targets.size(); ++k) {
      std::uint32_t t = g.targets[k];
      if (t >= nodes || g.node_fragment[t] < 0) continue;
      const std::uint32_t tg = group_of[static_cast<std::size_t>(g.node_fragment[t])];
      auto found = std::lower_bound(row_edges, row_end, t, by_target);
      // Weights come from the rows and categories from the edge list; a link with no categorised
      // edge counts as generic.
      std::uint8_t cat = found != row_end && found->target == t ? found->category : kGenericCategory;
      // Must come before the filter and the tally, since the category later indexes the arc's
      // categories array.
      if (cat >= kCategoryCount) cat = kGenericCategory;
      if (filter && (filter->empty() || !filter->count(cat))) continue;
      const double w = g.weights[k];
      if (sg == tg) {
        q.nodes[sg].internal_weight += w;
        continue;
      }
      crossing.push_back({pair_key(sg, tg), w, cat});
    }
  }
  // Stable, so each pair's weights are summed in graph order.
  std::stable_sort(crossing.begin(), crossing.end(),
                   [](const Crossing& a, const Crossing& b) { return a.pair < b.pair; });
  // Each pass consumes one run of equal pairs, from i up to j. Links 0->1 with weights 0.5 and
  // 0.25 become a single arc of weight 0.75 with two category counts.
  for (std::size_t i = 0; i < crossing.size();) {
    QuotientArc e;
    e.source = static_cast<std::uint32_t>(crossing[i].pair >> 32);
    e.target = static_cast<std::uint32_t>(crossing[i].pair & 0xFFFFFFFFu);
    std::size_t j = i;
    for (; j < crossing.size() && crossing[j].pair == crossing[i].pair; ++j) {
      e.weight += crossing[j].weight;
      e.categories[crossing[j].category] += 1;
    }
    q.edges.push_back(e);
    i = j;
  }
  return q;
}

// Gives one row per group, including groups without any links, whose ratios stay at their
// defaults.
std::vector<ModuleMetrics> coupling_metrics(const GraphModel& g, QuotientLevel level, const CategoryFilter& filter) {
  QuotientGraph q = build_quotient(g, level, utf8_root(g), filter);
  const std::size_t n = q.nodes.size();
  std::vector<double> out_w(n, 0.0), in_w(n, 0.0);
  // Each arc is one distinct ordered pair of different groups, so counting
  // arcs counts distinct neighbours.
  std::vector<std::uint32_t> fan_out(n, 0), fan_in(n, 0);
  for (const auto& e : q.edges) {
    out_w[e.source] += e.weight;
    in_w[e.target] += e.weight;
    fan_out[e.source] += 1;
    fan_in[e.target] += 1;
  }
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  // Ordered by the raw id, not by the shown name set below.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return q.nodes[a].id < q.nodes[b].id; });
  std::vector<ModuleMetrics> out;
  out.reserve(n);
  for (std::uint32_t i : order) {
    ModuleMetrics m;
    m.name = shown_path(q.nodes[i].id);
    const double internal = q.nodes[i].internal_weight;
    const double external = out_w[i] + in_w[i];
    const double total = internal + external;
    // With internal weight 3 and arcs in and out summing to 1, cohesion is 0.75 and coupling 0.25.
    // A zero total is skipped to avoid dividing by it.
    if (total > 0) {
      m.cohesion = round_places(internal / total, 3);
      m.coupling = round_places(external / total, 3);
    }
    m.fan_in = fan_in[i];
    m.fan_out = fan_out[i];
    // Widened before adding so that two 32-bit counts cannot wrap. A fan-out of 1 with a fan-in of
    // 3 gives an instability of 0.25.
    const std::uint64_t fans = static_cast<std::uint64_t>(m.fan_in) + m.fan_out;
    if (fans != 0) m.instability = round_places(static_cast<double>(m.fan_out) / static_cast<double>(fans), 3);
    out.push_back(std::move(m));
  }
  return out;
}


// At fragment level the figures come straight from the model; at the other levels they come from
// an unfiltered quotient, where links inside a group add nothing to the edge, category or
// in-degree counts.
GraphSummary graph_summary(const GraphModel& g, std::uint64_t top_n, QuotientLevel level) {
  GraphSummary s;
  {
    std::set<std::string> paths;
    for (const auto& f : g.fragments) paths.insert(f.path);
    s.file_count = paths.size();
  }
  std::map<std::uint8_t, std::uint64_t> per_category;
  if (level == QuotientLevel::Fragment) {
    s.node_count = g.node_count;
    s.edge_count = g.edge_count;
    std::unordered_map<std::uint32_t, std::uint64_t> in_degree;
    for (const auto& e : g.edges) {
      // The sort and the labels below index node_ids by target, so edges with an end outside it
      // are dropped here.
      if (e.source >= g.node_ids.size() || e.target >= g.node_ids.size()) continue;
      per_category[e.category] += 1;
      in_degree[e.target] += 1;
    }
    std::vector<std::pair<std::uint32_t, std::uint64_t>> rows(in_degree.begin(), in_degree.end());
    // The rows come from a hash map in no fixed order; ending the comparison on the node number
    // leaves no ties, so the result is repeatable.
    std::sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      const auto& x = g.node_ids[a.first];
      const auto& y = g.node_ids[b.first];
      if (x.path != y.path) return x.path < y.path;
      if (x.start != y.start) return x.start < y.start;
      return a.first < b.first;
    });
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(top_n, rows.size()));
    for (std::size_t i = 0; i < k; ++i) {
      const auto& id = g.node_ids[rows[i].first];
      InDegreeRow r;
      auto idx = g.fragment_index(id.path, id.start, id.end);
      // A node with no matching fragment, or whose symbol is missing or empty, is labelled by file
      // name and start line instead.
      if (idx && g.fragments[*idx].symbol && !g.fragments[*idx].symbol->empty()) {
        r.label = *g.fragments[*idx].symbol;
      } else {
        r.label = shown_path(name_or_whole(id.path)) + ":" + std::to_string(id.start);
      }
      r.in_degree = rows[i].second;
      s.top_in_degree.push_back(std::move(r));
    }
  } else {
    QuotientGraph q = build_quotient(g, level, utf8_root(g), std::nullopt);
    s.node_count = q.nodes.size();
    s.edge_count = q.edges.size();
    std::vector<std::uint64_t> in_degree(q.nodes.size(), 0);
    for (const auto& e : q.edges) {
      for (std::uint8_t c = 0; c < kCategoryCount; ++c) {
        if (e.categories[c] == 0) continue;
        per_category[c] += e.categories[c];
        // Counts the links merged into an arc, not the arc itself: one arc made of three links
        // adds 3 here but only 1 to edge_count.
        in_degree[e.target] += e.categories[c];
      }
    }
    std::vector<std::uint32_t> rows;
    for (std::uint32_t i = 0; i < in_degree.size(); ++i) {
      // Groups that nothing points at are not listed, so there may be fewer than top_n rows.
      if (in_degree[i] > 0) rows.push_back(i);
    }
    std::sort(rows.begin(), rows.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (in_degree[a] != in_degree[b]) return in_degree[a] > in_degree[b];
      return q.nodes[a].id < q.nodes[b].id;
    });
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(top_n, rows.size()));
    for (std::size_t i = 0; i < k; ++i)
      s.top_in_degree.push_back({shown_path(q.nodes[rows[i]].id), in_degree[rows[i]]});
  }
  // The share of possible ordered pairs that are linked: 3 edges over 4 nodes give 3 / (4 * 3) =
  // 0.25. A single node would make the divisor zero.
  if (s.node_count >= 2) {
    s.density = static_cast<double>(s.edge_count) /
                (static_cast<double>(s.node_count) * static_cast<double>(s.node_count - 1));
  }
  // The map yields categories in ascending number, and those without edges have no entry.
  for (const auto& [c, n] : per_category) s.edge_type_counts.emplace_back(category_name(c), n);
  return s;
}

}  // namespace vornask
