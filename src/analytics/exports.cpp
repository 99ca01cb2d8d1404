// The exports of a project graph: the Mermaid diagram of a quotient, and the fragment or group view written as JSON or GraphML.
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

// Escapes what would close or break a quoted Mermaid label, so `a[0]` becomes `a#91;0#93;`. The
// hash is escaped as well because it opens such a code. One pass over the input means the codes
// written here are not escaped again.
std::string mermaid_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "#quot;"; break;
      case '#': out += "#35;"; break;
      case '[': out += "#91;"; break;
      case ']': out += "#93;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Whole weights print without a decimal point and others with one decimal, so 3.0 gives "3" and
// 2.54 gives "2.5". NaN and the infinities fail the finite test and get fixed words further down.
std::string mermaid_weight(double w) {
  double nearest = std::round(w);
  if (std::isfinite(w) && std::fabs(w - nearest) < std::numeric_limits<double>::epsilon()) {
    long long v;
    // Casting a double outside the range of long long is undefined, so both ends are clamped
    // first. The bound is 2 to the power 63, one more than the largest long long.
    if (nearest >= 9.2233720368547758e18) {
      v = std::numeric_limits<long long>::max();
    } else if (nearest <= -9.2233720368547758e18) {
      v = std::numeric_limits<long long>::min();
    } else {
      v = static_cast<long long>(nearest);
    }
    return std::to_string(v);
  }
  if (std::isnan(w)) return "NaN";
  if (std::isinf(w)) return w > 0 ? "inf" : "-inf";
  // Wide enough for even the largest finite double in this format: 309 digits, a sign, the point,
  // one decimal and the terminator.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.1f", w);
  return buf;
}

// Every text an analytics result shows that is made from a path (a group's
// id and label, a file, a node's id, label and path) is passed through
// `shown_path` once it is made, after grouping and sorting on the real path,
// so a file or folder named like a credential is redacted. A run of one path
// (a file's fragments are adjacent) is redacted once.
class ShownPathRun {
 public:
  // The returned reference is to the member `shown_`, which the next call with a different text
  // overwrites. A caller that needs the text for longer must copy it.
  const std::string& operator()(const std::string& text) {
    if (!filled_ || text != last_) {
      last_ = text;
      shown_ = shown_path(text);
      filled_ = true;
    }
    return shown_;
  }

 private:
  // Needed because `last_` starts out empty: without the flag, a first call with an empty text
  // would look like a repeat and skip `shown_path`.
  bool filled_ = false;
  std::string last_, shown_;
};

}  // namespace

namespace {

// The renderer's defaults: past 500 edges or 50,000 characters it draws an
// error in place of the diagram.
constexpr std::size_t kMermaidMaxEdges = 500;
constexpr std::size_t kMermaidMaxText = 50000;
// Room kept for the note on what was left out.
constexpr std::size_t kMermaidNoteRoom = 160;

// A group without a label falls back to its id less the trailing slashes, so "src/" gives "src".
// An id that is empty or only slashes gives "root", so the diagram never gets an empty label.
std::string mermaid_base_label(const QuotientNode& node) {
  std::string text = node.label;
  if (text.empty()) {
    text = node.id;
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (text.empty()) text = "root";
  }
  return text;
}

// The directories of a group's id, innermost first.
std::vector<std::string_view> mermaid_dirs_inward(std::string_view id) {
  // For "src/net/mod.rs" the result is net, src: the last part is the group's own name and is
  // dropped. The views point into the id's storage, so the quotient graph must outlive them.
  std::vector<std::string_view> parts;
  for (std::string_view part : split_at_char(id, '/'))
    if (!part.empty()) parts.push_back(part);
  if (!parts.empty()) parts.pop_back();
  std::reverse(parts.begin(), parts.end());
  return parts;
}

// The lists run innermost first, so equal leading entries are the directories nearest the file
// that both paths share.
std::size_t mermaid_common_dirs(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// One label per shown node, no two alike. Names repeat across a tree (a
// dozen mod.rs, several src), so a shared label takes the fewest of each
// node's own directories that set it apart: src/mod.rs beside net/mod.rs.
std::vector<std::string> mermaid_labels(const QuotientGraph& q, std::span<const std::uint32_t> shown) {
  // `labels` runs parallel to `shown`, and `by_label` collects the positions that share a base
  // label. Only groups of two or more are rewritten, so a name that is already unique stays short.
  std::vector<std::string> labels;
  labels.reserve(shown.size());
  StringMap<std::vector<std::size_t>> by_label;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    labels.push_back(mermaid_base_label(q.nodes[shown[i]]));
    by_label[labels.back()].push_back(i);
  }
  for (auto& [base, members] : by_label) {
    if (members.size() < 2) continue;
    // Sized for all shown nodes so that a member's position indexes it directly; entries outside
    // the group stay empty.
    std::vector<std::vector<std::string_view>> dirs(shown.size());
    for (std::size_t m : members) dirs[m] = mermaid_dirs_inward(q.nodes[shown[m]].id);
    // Sorted by their directories read inwards out, each node shares the
    // most with a neighbour, so one pass finds how many each needs.
    std::vector<std::size_t> order = members;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return dirs[a] < dirs[b]; });
    for (std::size_t r = 0; r < order.size(); ++r) {
      const auto& mine = dirs[order[r]];
      std::size_t shared = 0;
      if (r > 0) shared = std::max(shared, mermaid_common_dirs(mine, dirs[order[r - 1]]));
      if (r + 1 < order.size()) shared = std::max(shared, mermaid_common_dirs(mine, dirs[order[r + 1]]));
      // One directory beyond the longest shared run sets a node apart, capped at what it has. With
      // src/net/mod.rs and lib/net/mod.rs the shared run is 1 (net), so both need 2 and keep their
      // full paths. A mod.rs at the root has no directories, needs 0 and keeps its bare name.
      const std::size_t need = std::min(shared + 1, mine.size());
      if (need == 0) continue;
      std::string where;
      // Counts down because `mine` is innermost first while the text must read outermost first;
      // the slash goes between parts and not after the last.
      for (std::size_t d = need; d-- > 0;) {
        where.append(mine[d]);
        if (d > 0) where.push_back('/');
      }
      const std::string_view id = q.nodes[shown[order[r]]].id;
      // A file or directory label is the id's last name and grows into the
      // path's tail; any other label says where it lies.
      const bool path_tail = id.ends_with("/" + base);
      labels[order[r]] = path_tail ? where + "/" + base : base + " in " + where;
    }
  }
  // Ids are unique, so a label that still repeats (two fragments of one
  // file with one name and first line) is told apart by its id.
  StringSet used;
  // The first holder of a label keeps it and later ones get the id added. The extended label is
  // recorded too, so later labels are checked against it.
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (!used.insert(labels[i]).second) {
      labels[i] += " (" + q.nodes[shown[i]].id + ")";
      used.insert(labels[i]);
    }
  return labels;
}

}  // namespace

// Ranks the groups by strength, keeps the first `top_n`, writes their node lines and then the arcs
// among them, heaviest first, until the edge or text limit is reached. Whatever was cut is counted
// in a note placed ahead of the body. An empty graph, or a `top_n` of 0, gives just the header
// line.
std::string to_mermaid(const QuotientGraph& q, std::uint64_t top_n) {
  if (q.nodes.empty()) return "graph LR\n";
  const std::size_t n = q.nodes.size();
  std::vector<double> strength(n);
  // Strength is the internal weight plus the weight of every arc in or out. With an internal
  // weight of 2 in A, none in B and one arc A to B of weight 3, A has 5 and B has 3. An arc joins
  // two different groups, so no weight is added twice to one group.
  for (std::size_t i = 0; i < n; ++i) strength[i] = q.nodes[i].internal_weight;
  for (const auto& e : q.edges) {
    strength[e.source] += e.weight;
    strength[e.target] += e.weight;
  }
  std::vector<std::uint32_t> ranked(n);
  for (std::uint32_t i = 0; i < n; ++i) ranked[i] = i;
  // Raw doubles would break the strict ordering std::sort requires if one were NaN, so keys are
  // compared. Equal strengths fall back to the id, which makes the result independent of the order
  // in which groups were met.
  std::sort(ranked.begin(), ranked.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto ka = total_order_key(strength[a]), kb = total_order_key(strength[b]);
    if (ka != kb) return ka > kb;
    return q.nodes[a].id < q.nodes[b].id;
  });
  // The minimum is taken in 64 bits before narrowing, so a huge `top_n` simply means all nodes.
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(top_n, n));
  const std::span<const std::uint32_t> top(ranked.data(), k);
  const std::vector<std::string> labels = mermaid_labels(q, top);

  // The lines after "graph LR" and before the final line feed, within what
  // the renderer takes once the note has its room.
  const std::size_t room = kMermaidMaxText - std::strlen("graph LR") - 1 - kMermaidNoteRoom;
  constexpr std::uint32_t kNotShown = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> diagram_id(n, kNotShown);
  std::vector<char> in_top(n, 0);
  std::string body;
  std::size_t nodes_kept = 0;
  for (std::size_t i = 0; i < k; ++i) {
    in_top[ranked[i]] = 1;
    // Once one node has not fitted, `nodes_kept` stays behind `i` and every lighter node is
    // skipped, even one with a shorter label. The nodes drawn are therefore an unbroken run from
    // the top of the ranking. `in_top` is set before this check so the edge count below still
    // covers the skipped nodes.
    if (nodes_kept < i) continue;
    std::string line = "\n    n" + std::to_string(i) + "[\"" + mermaid_escape(shown_path(labels[i])) + "\"]";
    if (body.size() + line.size() > room) continue;
    body += line;
    // The number in a diagram id is the node's rank, so n0 is the strongest group.
    diagram_id[ranked[i]] = static_cast<std::uint32_t>(i);
    ++nodes_kept;
  }
  std::vector<const QuotientArc*> edges;
  std::size_t top_edges = 0;
  for (const auto& e : q.edges) {
    // Counts arcs between all top nodes, including those whose ends had no room, so the note
    // reports them as left out. Only arcs with both ends drawn go on to `edges`; any other would
    // name an undefined node.
    if (in_top[e.source] && in_top[e.target]) ++top_edges;
    if (diagram_id[e.source] != kNotShown && diagram_id[e.target] != kNotShown) edges.push_back(&e);
  }
  // Heaviest first, so that stopping at a limit drops the lightest arcs. The ids settle ties to
  // keep the output repeatable.
  std::sort(edges.begin(), edges.end(), [&](const QuotientArc* a, const QuotientArc* b) {
    const auto ka = total_order_key(a->weight), kb = total_order_key(b->weight);
    if (ka != kb) return ka > kb;
    if (a->source != b->source) return q.source_key(*a) < q.source_key(*b);
    return q.target_key(*a) < q.target_key(*b);
  });
  std::size_t edges_kept = 0;
  for (const auto* e : edges) {
    if (edges_kept == kMermaidMaxEdges) break;
    auto cat = e->top_category();
    // An arc with no counted category still needs a label text, hence the question mark.
    const char* cname = cat ? category_name(*cat) : "?";
    std::string line = "\n    n" + std::to_string(diagram_id[e->source]) + " -->|\"" + cname + ": " +
                       mermaid_weight(e->weight) + "\"| n" + std::to_string(diagram_id[e->target]);
    // Stops here instead of trying shorter lines further on, which keeps the note's claim that the
    // lightest were left out true.
    if (body.size() + line.size() > room) break;
    body += line;
    ++edges_kept;
  }

  std::string out = "graph LR";
  // Two percent signs start a Mermaid comment, so the note is in the text but not drawn.
  // `top_edges` can exceed the edge limit even when every node fitted, so the two parts are tested
  // separately.
  if (nodes_kept < k || edges_kept < top_edges) {
    out += "\n    %% ";
    if (nodes_kept < k) out += std::to_string(k - nodes_kept) + " of " + std::to_string(k) + " nodes";
    if (nodes_kept < k && edges_kept < top_edges) out += " and ";
    if (edges_kept < top_edges)
      out += std::to_string(top_edges - edges_kept) + " of " + std::to_string(top_edges) + " edges";
    out += " left out, the lightest: the renderer takes at most " + std::to_string(kMermaidMaxEdges) +
           " edges and " + std::to_string(kMermaidMaxText) + " characters";
  }
  out += body;
  out += "\n";
  return out;
}

namespace {

// Compares the concatenations of two lists of segments byte by byte.
template <std::size_t N>
bool concat_less(const std::array<std::string_view, N>& x, const std::array<std::string_view, N>& y) {
  // `xi` and `yi` are the current segments, `xo` and `yo` the offsets within them. The loop steps
  // past used-up or empty segments first, so the comparison always has at least one byte on both
  // sides.
  std::size_t xi = 0, yi = 0, xo = 0, yo = 0;
  while (true) {
    while (xi < N && xo == x[xi].size()) ++xi, xo = 0;
    while (yi < N && yo == y[yi].size()) ++yi, yo = 0;
    // When a list runs out, x is less only if it ended first; two equal texts give false, as a
    // sort comparison must.
    if (xi == N || yi == N) return xi == N && yi != N;
    // Compares just the overlap of the two current segments, so no joined string is built. For
    // "ab","c" against "a","bd" it compares a with a, b with b, then c with d, and returns true.
    const std::size_t len = std::min(x[xi].size() - xo, y[yi].size() - yo);
    const int c = std::memcmp(x[xi].data() + xo, y[yi].data() + yo, len);
    if (c != 0) return c < 0;
    xo += len;
    yo += len;
  }
}

// Weight of the first row entry from `source` to each of `wanted`, in one pass
// over the row.
void first_weights(const GraphModel& g, std::uint32_t source, const std::vector<std::uint32_t>& wanted,
                   std::vector<std::optional<double>>& out) {
  // Clears the results of the previous row, since the caller reuses the vector. Targets without a
  // row entry stay nullopt.
  out.assign(wanted.size(), std::nullopt);
  // `offsets` has one entry more than there are nodes, so a source needs both its own entry and
  // the next one to have a row.
  if (!g.has_rows || source + 1 >= g.offsets.size()) return;
  const std::uint32_t begin = g.offsets[source];
  const std::uint32_t end = std::min<std::size_t>(g.offsets[source + 1], g.targets.size());
  if (end <= begin) return;
  // Small rows are looked up one target at a time, for example 16 targets against 16 entries; past
  // that product, one hash map replaces the repeated scans.
  if (wanted.size() * (end - begin) <= 256) {
    for (std::size_t i = 0; i < wanted.size(); ++i) out[i] = g.weight_between(source, wanted[i]);
    return;
  }
  std::unordered_map<std::uint32_t, double> first;
  first.reserve(end - begin);
  // try_emplace leaves an existing entry alone, so a repeated target keeps its first weight, as
  // `weight_between` does on the other path.
  for (std::uint32_t k = begin; k < end; ++k) first.try_emplace(g.targets[k], g.weights[k]);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    auto it = first.find(wanted[i]);
    if (it != first.end()) out[i] = it->second;
  }
}

// Receives a view whose name and limit reasons are already set. Nodes come from the fragment list,
// but edges come from the graph's own node ids, so an edge keeps its end ids even where
// `node_fragment` is -1.
GraphView fragment_view(const GraphModel& g, GraphView v) {
  const std::optional<std::string> root = g.root;
  // The fragment table by id: the last fragment with an id stands for it.
  std::vector<std::size_t> table;
  table.reserve(g.fragments.size());
  for (std::size_t i = 0; i < g.fragments.size(); ++i) {
    const auto& f = g.fragments[i];
    // Drops earlier fragments with a repeated id. This relies on the index that `finish` builds,
    // so the model must be finished before it is exported.
    if (g.fragment_index(f.path, f.start, f.end) == i) table.push_back(i);
  }
  std::sort(table.begin(), table.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = g.fragments[a];
    const auto& y = g.fragments[b];
    if (x.path != y.path) return x.path < y.path;
    if (x.start != y.start) return x.start < y.start;
    return x.end < y.end;
  });
  v.nodes.reserve(table.size());
  ShownPathRun shown_rel, shown_name;
  for (std::size_t i : table) {
    const auto& f = g.fragments[i];
    GraphViewNode n;
    // Takes a copy, because the text is moved into the node below and the cached one must survive
    // for the next fragment of the same file.
    std::string rel = shown_rel(root_relative_display(f.path, root));
    n.lines = LineRange{f.start, f.end}.text();
    n.id = rel + ":" + n.lines;
    const std::string& name = shown_name(name_or_whole(f.path));
    if (f.symbol && !f.symbol->empty()) {
      n.label = *f.symbol + " (" + name + ":" + n.lines + ")";
    } else {
      n.label = name + ":" + n.lines;
    }
    n.path = std::move(rel);
    n.kind = f.kind;
    n.symbol = f.symbol.value_or("");
    n.token_count = f.token_count;
    v.nodes.push_back(std::move(n));
  }

  // Per graph node, computed once: its fragment-id display, its exported id
  // and its symbol.
  const std::size_t nodes = g.node_ids.size();
  // `display` holds the full path as stored and serves only for sorting; `exported` is the
  // shortened, redacted form that is written out.
  std::vector<std::string> display(nodes), exported(nodes);
  // Points into the model's fragments, which do not change here. A null entry leaves the edge's
  // symbol text empty.
  std::vector<const std::string*> symbol(nodes, nullptr);
  ShownPathRun shown_node_rel;
  for (std::size_t n = 0; n < nodes; ++n) {
    const auto& id = g.node_ids[n];
    const std::string lines = LineRange{id.start, id.end}.text();
    display[n] = id.path + ":" + lines;
    exported[n] = shown_node_rel(root_relative_display(id.path, root)) + ":" + lines;
    // The sign is checked before the cast, since -1 would turn into a huge index.
    if (n < g.node_fragment.size() && g.node_fragment[n] >= 0) {
      const auto& f = g.fragments[static_cast<std::size_t>(g.node_fragment[n])];
      if (f.symbol) symbol[n] = &*f.symbol;
    }
  }

  // Weights in edge-list order; the list is sorted by source, so each row is
  // read once.
  std::vector<double> weight(g.edges.size(), 0.0);
  std::vector<std::uint32_t> wanted;
  std::vector<std::optional<double>> found;
  for (std::size_t i = 0; i < g.edges.size();) {
    std::size_t j = i;
    wanted.clear();
    while (j < g.edges.size() && g.edges[j].source == g.edges[i].source) wanted.push_back(g.edges[j++].target);
    first_weights(g, g.edges[i].source, wanted, found);
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      // An edge without a row entry gets weight 0. Finite weights are rounded to four places,
      // 0.123456 to 0.1235, and NaN or infinity passes through as it is.
      const double w = found[k].value_or(0.0);
      weight[i + k] = std::isfinite(w) ? round_places(w, 4) : w;
    }
    i = j;
  }

  std::vector<std::size_t> order;
  order.reserve(g.edges.size());
  for (std::size_t i = 0; i < g.edges.size(); ++i) {
    // `display`, `exported` and `symbol` are indexed by node, so an edge with an end outside them
    // is left out.
    if (g.edges[i].source < nodes && g.edges[i].target < nodes) order.push_back(i);
  }
  // The sort key reads as "(source, target)" over the displayed ids. It is made of views, so
  // `display` must not change while sorting.
  auto segments = [&](std::size_t i) {
    return std::array<std::string_view, 5>{"(", display[g.edges[i].source], ", ", display[g.edges[i].target], ")"};
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = g.edges[a];
    const auto& y = g.edges[b];
    // A shortcut for repeated edges: equal ends give equal keys, and the stable sort then keeps
    // them in list order.
    if (x.source == y.source && x.target == y.target) return false;
    return concat_less(segments(a), segments(b));
  });
  v.edges.reserve(order.size());
  for (std::size_t i : order) {
    const auto& e = g.edges[i];
    GraphViewEdge out;
    out.source = exported[e.source];
    out.target = exported[e.target];
    if (symbol[e.source]) out.source_symbol = *symbol[e.source];
    if (symbol[e.target]) out.target_symbol = *symbol[e.target];
    out.weight = weight[i];
    out.category = category_name(e.category);
    v.edges.push_back(std::move(out));
  }
  // These are the model's own counts, which can differ from the list sizes when duplicate
  // fragments were dropped above.
  v.node_count = g.node_count;
  v.edge_count = g.edge_count;
  return v;
}

}  // namespace

// Fills the parts common to all levels, then either hands over to `fragment_view` or builds a
// quotient with no category filter and copies it out in id order.
GraphView export_graph_view(const GraphModel& g, QuotientLevel level) {
  GraphView v;
  v.name = shown_path(normal_file_name(g.root).value_or("unknown"));
  v.limit_reasons = g.limit_reasons;
  if (level == QuotientLevel::Fragment) return fragment_view(g, std::move(v));
  QuotientGraph q = build_quotient(g, level, utf8_root(g), std::nullopt);
  std::vector<std::uint32_t> nodes(q.nodes.size());
  for (std::uint32_t i = 0; i < nodes.size(); ++i) nodes[i] = i;
  // Sorts positions instead of the nodes themselves, because arcs refer to nodes by position in
  // `q.nodes`.
  std::sort(nodes.begin(), nodes.end(), [&](std::uint32_t a, std::uint32_t b) { return q.nodes[a].id < q.nodes[b].id; });
  // Redacted once per group and used for both nodes and arcs, so the ends of an arc match the node
  // ids exactly.
  std::vector<std::string> shown_ids(q.nodes.size());
  for (std::size_t i = 0; i < q.nodes.size(); ++i) shown_ids[i] = shown_path(q.nodes[i].id);
  v.nodes.reserve(nodes.size());
  for (std::uint32_t i : nodes) {
    const auto& n = q.nodes[i];
    GraphViewNode out;
    out.id = shown_ids[i];
    out.path = shown_ids[i];
    out.label = shown_path(n.label);
    out.kind = quotient_level_name(level);
    // Saturates when narrowing to 32 bits: a group of 5,000,000,000 tokens reports 4294967295
    // instead of wrapping round.
    out.token_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(n.token_count, 4294967295ULL));
    v.nodes.push_back(std::move(out));
  }
  std::vector<const QuotientArc*> edges;
  edges.reserve(q.edges.size());
  for (const auto& e : q.edges) edges.push_back(&e);
  // There is one arc per ordered pair of groups, so source and target alone settle the order.
  std::sort(edges.begin(), edges.end(), [&](const QuotientArc* a, const QuotientArc* b) {
    if (a->source != b->source) return q.source_key(*a) < q.source_key(*b);
    return q.target_key(*a) < q.target_key(*b);
  });
  v.edges.reserve(edges.size());
  for (const auto* e : edges) {
    GraphViewEdge out;
    out.source = shown_ids[e->source];
    out.target = shown_ids[e->target];
    out.weight = e->weight;
    auto c = e->top_category();
    out.category = c ? category_name(*c) : "";
    v.edges.push_back(std::move(out));
  }
  v.node_count = v.nodes.size();
  v.edge_count = v.edges.size();
  return v;
}

namespace {

// Texts shown as they are when valid UTF-8, else with each bad byte replaced.
nlohmann::ordered_json json_text(const std::string& raw) { return valid_utf8(raw) ? raw : utf8_lossy(raw); }

}  // namespace

std::string graph_view_to_json(const GraphView& view) {
  using J = nlohmann::ordered_json;
  // The ordered type keeps keys as inserted, so the order of the statements below is the order in
  // the output.
  J o = J::object();
  // By default the JSON library throws on dumping invalid UTF-8, and paths can hold arbitrary
  // bytes, so these texts go through `json_text`.
  o["name"] = json_text(view.name);
  o["type"] = json_text(view.type);
  o["node_count"] = view.node_count;
  o["edge_count"] = view.edge_count;
  // A graph cut short says so, as a run document's coverage does.
  if (!view.limit_reasons.empty()) {
    o["status"] = "partial";
    J reasons = J::array();
    for (const auto& r : view.limit_reasons) reasons.push_back(r);
    o["limit_reasons"] = std::move(reasons);
  }
  J nodes = J::array();
  for (const GraphViewNode& n : view.nodes) {
    J node = J::object();
    node["id"] = json_text(n.id);
    node["label"] = json_text(n.label);
    node["path"] = json_text(n.path);
    node["lines"] = json_text(n.lines);
    node["kind"] = json_text(n.kind);
    node["symbol"] = json_text(n.symbol);
    node["token_count"] = n.token_count;
    nodes.push_back(std::move(node));
  }
  o["nodes"] = std::move(nodes);
  J edges = J::array();
  for (const GraphViewEdge& e : view.edges) {
    J edge = J::object();
    edge["source"] = json_text(e.source);
    edge["source_symbol"] = json_text(e.source_symbol);
    edge["target"] = json_text(e.target);
    edge["target_symbol"] = json_text(e.target_symbol);
    // JSON has no NaN or infinity; the library writes such a weight as null.
    edge["weight"] = e.weight;
    edge["category"] = json_text(e.category);
    edges.push_back(std::move(edge));
  }
  o["edges"] = std::move(edges);
  std::string text = o.dump(2);
  text.push_back('\n');
  return text;
}

// Serves both element text and attribute values, which is why the two quote characters are escaped
// as well.
std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // An XML parser turns a raw carriage return into a line feed; the character reference keeps
      // it.
      case '\r': out += "&#xD;"; break;
      case '\t':
      case '\n': out.push_back(c); break;
      default:
        // XML 1.0 admits no other C0 control, not even as a character
        // reference, so a path holding one would make the document unreadable.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\uFFFD";
        } else {
          // The unsigned cast in the test above lets bytes from 0x80 up reach this branch; as
          // signed chars they would be negative and count as controls, which would destroy UTF-8
          // text.
          out.push_back(c);
        }
    }
  }
  return out;
}

std::string write_graphml(const GraphView& view) {
  std::string o;
  o += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  o += "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\"\n";
  o += "         xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n";
  o += "         xsi:schemaLocation=\"http://graphml.graphdrawing.org/xmlns "
       "http://graphml.graphdrawing.org/dtds/graphml.dtd\">\n";
  // Each row is id, element kind, attribute name and type. The data elements below refer to these
  // ids, so a new one needs a row here.
  static const char* keys[][4] = {
      {"d_path", "node", "path", "string"},         {"d_lines", "node", "lines", "string"},
      {"d_kind", "node", "kind", "string"},         {"d_symbol", "node", "symbol", "string"},
      {"d_tokens", "node", "token_count", "int"},   {"d_weight", "edge", "weight", "double"},
      {"d_category", "edge", "category", "string"},
  };
  for (const auto& k : keys) {
    o += std::string("  <key id=\"") + k[0] + "\" for=\"" + k[1] + "\" attr.name=\"" + k[2] + "\" attr.type=\"" +
         k[3] + "\"/>\n";
  }
  // The graph-level keys are declared under the same condition that writes their data, so a whole
  // graph shows neither.
  if (!view.limit_reasons.empty()) {
    o += "  <key id=\"d_status\" for=\"graph\" attr.name=\"status\" attr.type=\"string\"/>\n";
    o += "  <key id=\"d_limit_reasons\" for=\"graph\" attr.name=\"limit_reasons\" attr.type=\"string\"/>\n";
  }
  o += "  <graph id=\"" + xml_escape(view.name) + "\" edgedefault=\"directed\">\n";
  if (!view.limit_reasons.empty()) {
    std::string reasons;
    for (const auto& r : view.limit_reasons) reasons += (reasons.empty() ? "" : " ") + r;
    o += "    <data key=\"d_status\">partial</data>\n";
    o += "    <data key=\"d_limit_reasons\">" + xml_escape(reasons) + "</data>\n";
  }
  for (const auto& n : view.nodes) {
    o += "    <node id=\"" + xml_escape(n.id) + "\">\n";
    o += "      <data key=\"d_path\">" + xml_escape(n.path) + "</data>\n";
    o += "      <data key=\"d_lines\">" + xml_escape(n.lines) + "</data>\n";
    o += "      <data key=\"d_kind\">" + xml_escape(n.kind) + "</data>\n";
    // Left out when empty, unlike the JSON form, which always writes the field.
    if (!n.symbol.empty()) o += "      <data key=\"d_symbol\">" + xml_escape(n.symbol) + "</data>\n";
    o += "      <data key=\"d_tokens\">" + std::to_string(n.token_count) + "</data>\n";
    o += "    </node>\n";
  }
  for (std::size_t i = 0; i < view.edges.size(); ++i) {
    const auto& e = view.edges[i];
    // The edge id is its position in the view, e0 onwards, so it changes when the set of edges
    // does. The symbols of the two ends appear only in the JSON form.
    o += "    <edge id=\"e" + std::to_string(i) + "\" source=\"" + xml_escape(e.source) + "\" target=\"" +
         xml_escape(e.target) + "\">\n";
    o += "      <data key=\"d_weight\">" + display_f64(e.weight) + "</data>\n";
    o += "      <data key=\"d_category\">" + xml_escape(e.category) + "</data>\n";
    o += "    </edge>\n";
  }
  o += "  </graph>\n";
  o += "</graphml>\n";
  return o;
}

}  // namespace vornask
