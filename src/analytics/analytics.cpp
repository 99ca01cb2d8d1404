#include "analytics/analytics.hpp"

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

namespace vornask {

namespace {

constexpr const char* kCategoryNames[kCategoryCount] = {
    "semantic", "structural", "sibling", "config",    "config_generic",
    "document", "similarity", "history", "test_edge", "generic",
};

constexpr double kHotspotScale = 0.5;

std::string id_key(const std::string& path, std::uint32_t start, std::uint32_t end) {
  std::string k = path;
  k.push_back('\0');
  k += LineRange{start, end}.text();
  return k;
}

bool valid_utf8(std::string_view s) { return is_valid_utf8(s); }

// Descending order of f64 keys as a total order (a NaN never breaks the sort):
// the IEEE total order of the bit patterns, as integers.
std::int64_t total_order_key(double x) {
  if (x == 0.0) x = 0.0;  // -0.0 and 0.0 are one value here
  std::int64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::string strip_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The last component when it is an ordinary name, valid UTF-8.
std::optional<std::string> normal_file_name(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  // A trailing "/." names the directory before it.
  while (p.size() >= 2 && p.compare(p.size() - 2, 2, "/.") == 0) {
    p.resize(p.size() - 2);
    while (!p.empty() && p.back() == '/') p.pop_back();
  }
  auto pos = p.rfind('/');
  std::string last = pos == std::string::npos ? p : p.substr(pos + 1);
  if (last.empty() || last == "." || last == ".." || !valid_utf8(last)) return std::nullopt;
  return last;
}

std::string name_or_whole(const std::string& path) {
  if (auto n = normal_file_name(path)) return *n;
  return utf8_lossy(path);
}

// The parent of a relative text taken as a path, or none.
std::optional<std::string> parent_of(const std::string& rel) {
  std::string p = rel;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/") return std::nullopt;
  auto pos = p.rfind('/');
  if (pos == std::string::npos) return std::string();
  std::string parent = p.substr(0, pos);
  if (parent.empty()) return std::string("/");
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent;
}

std::string group_key(const ModelFragment& f, QuotientLevel level, const std::optional<std::string>& root) {
  std::string rel = root_relative_display(f.path, root);
  switch (level) {
    case QuotientLevel::Fragment:
      return rel + ":" + LineRange{f.start, f.end}.text();
    case QuotientLevel::File:
      return rel;
    case QuotientLevel::Directory: {
      auto parent = parent_of(rel);
      if (parent && !parent->empty() && valid_utf8(*parent)) return *parent;
      return ".";
    }
  }
  return rel;
}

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
      if (rest.empty()) return ".";
      if (auto n = normal_file_name(rest)) return *n;
      return rest;
    }
  }
  return key;
}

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

std::string mermaid_weight(double w) {
  double nearest = std::round(w);
  if (std::isfinite(w) && std::fabs(w - nearest) < std::numeric_limits<double>::epsilon()) {
    long long v;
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
  const std::string& operator()(const std::string& text) {
    if (!filled_ || text != last_) {
      last_ = text;
      shown_ = shown_path(text);
      filled_ = true;
    }
    return shown_;
  }

 private:
  bool filled_ = false;
  std::string last_, shown_;
};

}  // namespace

const char* category_name(std::uint8_t code) {
  return code < kCategoryCount ? kCategoryNames[code] : kCategoryNames[kGenericCategory];
}

std::uint8_t category_from_name(const std::string& name) {
  for (std::uint8_t i = 0; i < kGenericCategory; ++i) {
    if (name == kCategoryNames[i]) return i;
  }
  return kGenericCategory;
}

std::size_t GraphModel::KeyHash::operator()(const std::string& k) const {
  return static_cast<std::size_t>(XXH3_64bits(k.data(), k.size()));
}

void GraphModel::finish() {
  by_id_.clear();
  by_id_.reserve(fragments.size());
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    by_id_[id_key(fragments[i].path, fragments[i].start, fragments[i].end)] = i;
  }
  node_fragment.assign(node_ids.size(), -1);
  for (std::size_t n = 0; n < node_ids.size(); ++n) {
    if (auto i = fragment_index(node_ids[n].path, node_ids[n].start, node_ids[n].end)) {
      node_fragment[n] = static_cast<std::int64_t>(*i);
    }
  }
}

std::optional<std::size_t> GraphModel::fragment_index(const std::string& path, std::uint32_t start,
                                                      std::uint32_t end) const {
  auto it = by_id_.find(id_key(path, start, end));
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::optional<double> GraphModel::weight_between(std::uint32_t a, std::uint32_t b) const {
  if (!has_rows || a + 1 >= offsets.size()) return std::nullopt;
  for (std::uint32_t k = offsets[a]; k < offsets[a + 1] && k < targets.size(); ++k) {
    if (targets[k] == b) return weights[k];
  }
  return std::nullopt;
}

std::optional<std::uint8_t> GraphModel::category_between(std::uint32_t a, std::uint32_t b) const {
  auto it = std::lower_bound(edges.begin(), edges.end(), std::pair{a, b}, [](const ModelEdge& e, const auto& key) {
    return std::pair{e.source, e.target} < key;
  });
  if (it == edges.end() || it->source != a || it->target != b) return std::nullopt;
  return it->category;
}

Result<QuotientLevel> parse_quotient_level(const std::string& text) {
  if (text == "fragment") return QuotientLevel::Fragment;
  if (text == "file") return QuotientLevel::File;
  if (text == "directory") return QuotientLevel::Directory;
  return fail("unknown quotient level: " + text);
}

const char* quotient_level_name(QuotientLevel level) {
  switch (level) {
    case QuotientLevel::Fragment: return "fragment";
    case QuotientLevel::File: return "file";
    case QuotientLevel::Directory: return "directory";
  }
  return "fragment";
}

Result<CategoryFilter> parse_edge_categories(const std::optional<std::vector<std::string>>& names) {
  if (!names) return CategoryFilter{};
  std::set<std::uint8_t> out;
  for (const auto& n : *names) {
    std::uint8_t code = category_from_name(n);
    if (code == kGenericCategory && n != "generic") return fail("unknown edge category: " + n);
    out.insert(code);
  }
  return CategoryFilter{std::move(out)};
}

std::string root_relative_display(const std::string& path, const std::optional<std::string>& root) {
  if (!root || root->empty()) return path;
  std::string r = strip_trailing_slashes(*root);
  if (path == r) return "";
  std::string prefix = r == "/" ? r : r + "/";
  if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
    std::string rest = path.substr(prefix.size());
    while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
    return utf8_lossy(rest);
  }
  if (path.size() == prefix.size() && path == prefix) return "";
  return path;
}

bool QuotientArc::has_categories() const {
  return std::any_of(std::begin(categories), std::end(categories), [](std::uint32_t c) { return c > 0; });
}

std::optional<std::uint8_t> QuotientArc::top_category() const {
  std::optional<std::uint8_t> best;
  for (std::uint8_t c = 0; c < kCategoryCount; ++c) {
    if (categories[c] == 0) continue;
    if (!best || categories[c] > categories[*best] ||
        (categories[c] == categories[*best] && std::string_view(category_name(c)) < category_name(*best))) {
      best = c;
    }
  }
  return best;
}

std::optional<std::string> utf8_root(const GraphModel& g) {
  if (valid_utf8(g.root)) return g.root;
  return std::nullopt;
}

namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view k) const { return static_cast<std::size_t>(XXH3_64bits(k.data(), k.size())); }
};

// Interns texts as dense numbers in first-met order.
class Interner {
 public:
  std::uint32_t add(std::string key, bool& fresh) {
    auto it = index_.find(std::string_view(key));
    fresh = it == index_.end();
    if (!fresh) return it->second;
    auto n = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(std::make_unique<std::string>(std::move(key)));
    index_.emplace(std::string_view(*keys_.back()), n);
    return n;
  }
  const std::string& key(std::uint32_t n) const { return *keys_[n]; }
  std::size_t size() const { return keys_.size(); }

 private:
  std::vector<std::unique_ptr<std::string>> keys_;
  std::unordered_map<std::string_view, std::uint32_t, StringHash> index_;
};

std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

struct PairHash {
  std::size_t operator()(std::uint64_t k) const { return static_cast<std::size_t>(XXH3_64bits(&k, sizeof k)); }
};

}  // namespace

QuotientGraph build_quotient(const GraphModel& g, QuotientLevel level, const std::optional<std::string>& root,
                             const CategoryFilter& filter) {
  QuotientGraph q;
  Interner groups;
  std::vector<std::uint32_t> group_of(g.fragments.size());
  for (std::size_t i = 0; i < g.fragments.size(); ++i) {
    const auto& f = g.fragments[i];
    bool fresh = false;
    std::uint32_t n = groups.add(group_key(f, level, root), fresh);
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
  if (!g.has_rows || g.node_fragment.empty() || g.fragments.empty()) return q;
  const std::size_t nodes = g.node_fragment.size();
  struct Crossing {
    std::uint64_t pair;
    double weight;
    std::uint8_t category;
  };
  std::vector<Crossing> crossing;
  auto by_source = [](const ModelEdge& e, std::uint32_t n) { return e.source < n; };
  auto by_target = [](const ModelEdge& e, std::uint32_t t) { return e.target < t; };
  auto row_edges = g.edges.begin();
  for (std::uint32_t n = 0; n < nodes && n + 1 < g.offsets.size(); ++n) {
    if (g.node_fragment[n] < 0) continue;
    const std::uint32_t sg = group_of[static_cast<std::size_t>(g.node_fragment[n])];
    // The categorised edges of this source: one run of the sorted edge list.
    row_edges = std::lower_bound(row_edges, g.edges.end(), n, by_source);
    const auto row_end = std::lower_bound(row_edges, g.edges.end(), n + 1, by_source);
    for (std::uint32_t k = g.offsets[n]; k < g.offsets[n + 1] && k < g.targets.size(); ++k) {
      std::uint32_t t = g.targets[k];
      if (t >= nodes || g.node_fragment[t] < 0) continue;
      const std::uint32_t tg = group_of[static_cast<std::size_t>(g.node_fragment[t])];
      auto found = std::lower_bound(row_edges, row_end, t, by_target);
      std::uint8_t cat = found != row_end && found->target == t ? found->category : kGenericCategory;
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
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return q.nodes[a].id < q.nodes[b].id; });
  std::vector<ModuleMetrics> out;
  out.reserve(n);
  for (std::uint32_t i : order) {
    ModuleMetrics m;
    m.name = shown_path(q.nodes[i].id);
    const double internal = q.nodes[i].internal_weight;
    const double external = out_w[i] + in_w[i];
    const double total = internal + external;
    if (total > 0) {
      m.cohesion = round_places(internal / total, 3);
      m.coupling = round_places(external / total, 3);
    }
    m.fan_in = fan_in[i];
    m.fan_out = fan_out[i];
    const std::uint64_t fans = static_cast<std::uint64_t>(m.fan_in) + m.fan_out;
    if (fans != 0) m.instability = round_places(static_cast<double>(m.fan_out) / static_cast<double>(fans), 3);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<HotspotRow> hotspots(const GraphModel& g, std::uint64_t top, const CategoryFilter& filter) {
  auto root = utf8_root(g);
  Interner files;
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
  std::unordered_set<std::uint64_t, PairHash> seen;
  for (const auto& e : g.edges) {
    if (filter && (filter->empty() || !filter->count(e.category))) continue;
    if (e.source >= node_file.size() || e.target >= node_file.size()) continue;
    const std::uint32_t s = node_file[e.source];
    const std::uint32_t t = node_file[e.target];
    if (s == t) continue;
    if (seen.insert(pair_key(s, t)).second) out_degree[s] += 1;
  }
  const std::uint32_t max = out_degree.empty() ? 0 : *std::max_element(out_degree.begin(), out_degree.end());
  if (max == 0) return {};
  std::vector<HotspotRow> rows;
  rows.reserve(file_set.size());
  for (std::uint32_t f : file_set) {
    HotspotRow r;
    r.file = files.key(f);
    r.out_degree = out_degree[f];
    r.score = round_places(static_cast<double>(r.out_degree) / static_cast<double>(max) * kHotspotScale, 4);
    rows.push_back(std::move(r));
  }
  std::sort(rows.begin(), rows.end(), [](const HotspotRow& a, const HotspotRow& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.file < b.file;
  });
  if (rows.size() > top) rows.resize(static_cast<std::size_t>(top));
  for (auto& r : rows) r.file = shown_path(r.file);
  return rows;
}

namespace {

// The renderer's defaults: past 500 edges or 50,000 characters it draws an
// error in place of the diagram.
constexpr std::size_t kMermaidMaxEdges = 500;
constexpr std::size_t kMermaidMaxText = 50000;
// Room kept for the note on what was left out.
constexpr std::size_t kMermaidNoteRoom = 160;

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
  std::vector<std::string_view> parts;
  for (std::string_view part : split_at_char(id, '/'))
    if (!part.empty()) parts.push_back(part);
  if (!parts.empty()) parts.pop_back();
  std::reverse(parts.begin(), parts.end());
  return parts;
}

std::size_t mermaid_common_dirs(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// One label per shown node, no two alike. Names repeat across a tree (a
// dozen mod.rs, several src), so a shared label takes the fewest of each
// node's own directories that set it apart: src/mod.rs beside net/mod.rs.
std::vector<std::string> mermaid_labels(const QuotientGraph& q, std::span<const std::uint32_t> shown) {
  std::vector<std::string> labels;
  labels.reserve(shown.size());
  StringMap<std::vector<std::size_t>> by_label;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    labels.push_back(mermaid_base_label(q.nodes[shown[i]]));
    by_label[labels.back()].push_back(i);
  }
  for (auto& [base, members] : by_label) {
    if (members.size() < 2) continue;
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
      const std::size_t need = std::min(shared + 1, mine.size());
      if (need == 0) continue;
      std::string where;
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
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (!used.insert(labels[i]).second) {
      labels[i] += " (" + q.nodes[shown[i]].id + ")";
      used.insert(labels[i]);
    }
  return labels;
}

}  // namespace

std::string to_mermaid(const QuotientGraph& q, std::uint64_t top_n) {
  if (q.nodes.empty()) return "graph LR\n";
  const std::size_t n = q.nodes.size();
  std::vector<double> strength(n);
  for (std::size_t i = 0; i < n; ++i) strength[i] = q.nodes[i].internal_weight;
  for (const auto& e : q.edges) {
    strength[e.source] += e.weight;
    strength[e.target] += e.weight;
  }
  std::vector<std::uint32_t> ranked(n);
  for (std::uint32_t i = 0; i < n; ++i) ranked[i] = i;
  std::sort(ranked.begin(), ranked.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto ka = total_order_key(strength[a]), kb = total_order_key(strength[b]);
    if (ka != kb) return ka > kb;
    return q.nodes[a].id < q.nodes[b].id;
  });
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
    if (nodes_kept < i) continue;
    std::string line = "\n    n" + std::to_string(i) + "[\"" + mermaid_escape(shown_path(labels[i])) + "\"]";
    if (body.size() + line.size() > room) continue;
    body += line;
    diagram_id[ranked[i]] = static_cast<std::uint32_t>(i);
    ++nodes_kept;
  }
  std::vector<const QuotientArc*> edges;
  std::size_t top_edges = 0;
  for (const auto& e : q.edges) {
    if (in_top[e.source] && in_top[e.target]) ++top_edges;
    if (diagram_id[e.source] != kNotShown && diagram_id[e.target] != kNotShown) edges.push_back(&e);
  }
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
    const char* cname = cat ? category_name(*cat) : "?";
    std::string line = "\n    n" + std::to_string(diagram_id[e->source]) + " -->|\"" + cname + ": " +
                       mermaid_weight(e->weight) + "\"| n" + std::to_string(diagram_id[e->target]);
    if (body.size() + line.size() > room) break;
    body += line;
    ++edges_kept;
  }

  std::string out = "graph LR";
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
  std::size_t xi = 0, yi = 0, xo = 0, yo = 0;
  while (true) {
    while (xi < N && xo == x[xi].size()) ++xi, xo = 0;
    while (yi < N && yo == y[yi].size()) ++yi, yo = 0;
    if (xi == N || yi == N) return xi == N && yi != N;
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
  out.assign(wanted.size(), std::nullopt);
  if (!g.has_rows || source + 1 >= g.offsets.size()) return;
  const std::uint32_t begin = g.offsets[source];
  const std::uint32_t end = std::min<std::size_t>(g.offsets[source + 1], g.targets.size());
  if (end <= begin) return;
  if (wanted.size() * (end - begin) <= 256) {
    for (std::size_t i = 0; i < wanted.size(); ++i) out[i] = g.weight_between(source, wanted[i]);
    return;
  }
  std::unordered_map<std::uint32_t, double> first;
  first.reserve(end - begin);
  for (std::uint32_t k = begin; k < end; ++k) first.try_emplace(g.targets[k], g.weights[k]);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    auto it = first.find(wanted[i]);
    if (it != first.end()) out[i] = it->second;
  }
}

GraphView fragment_view(const GraphModel& g, GraphView v) {
  const std::optional<std::string> root = g.root;
  // The fragment table by id: the last fragment with an id stands for it.
  std::vector<std::size_t> table;
  table.reserve(g.fragments.size());
  for (std::size_t i = 0; i < g.fragments.size(); ++i) {
    const auto& f = g.fragments[i];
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
  std::vector<std::string> display(nodes), exported(nodes);
  std::vector<const std::string*> symbol(nodes, nullptr);
  ShownPathRun shown_node_rel;
  for (std::size_t n = 0; n < nodes; ++n) {
    const auto& id = g.node_ids[n];
    const std::string lines = LineRange{id.start, id.end}.text();
    display[n] = id.path + ":" + lines;
    exported[n] = shown_node_rel(root_relative_display(id.path, root)) + ":" + lines;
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
      const double w = found[k].value_or(0.0);
      weight[i + k] = std::isfinite(w) ? round_places(w, 4) : w;
    }
    i = j;
  }

  std::vector<std::size_t> order;
  order.reserve(g.edges.size());
  for (std::size_t i = 0; i < g.edges.size(); ++i) {
    if (g.edges[i].source < nodes && g.edges[i].target < nodes) order.push_back(i);
  }
  auto segments = [&](std::size_t i) {
    return std::array<std::string_view, 5>{"(", display[g.edges[i].source], ", ", display[g.edges[i].target], ")"};
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = g.edges[a];
    const auto& y = g.edges[b];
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
  v.node_count = g.node_count;
  v.edge_count = g.edge_count;
  return v;
}

}  // namespace

GraphView export_graph_view(const GraphModel& g, QuotientLevel level) {
  GraphView v;
  v.name = shown_path(normal_file_name(g.root).value_or("unknown"));
  v.limit_reasons = g.limit_reasons;
  if (level == QuotientLevel::Fragment) return fragment_view(g, std::move(v));
  QuotientGraph q = build_quotient(g, level, utf8_root(g), std::nullopt);
  std::vector<std::uint32_t> nodes(q.nodes.size());
  for (std::uint32_t i = 0; i < nodes.size(); ++i) nodes[i] = i;
  std::sort(nodes.begin(), nodes.end(), [&](std::uint32_t a, std::uint32_t b) { return q.nodes[a].id < q.nodes[b].id; });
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
    out.token_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(n.token_count, 4294967295ULL));
    v.nodes.push_back(std::move(out));
  }
  std::vector<const QuotientArc*> edges;
  edges.reserve(q.edges.size());
  for (const auto& e : q.edges) edges.push_back(&e);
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

void json_string(std::string& out, const std::string& raw) {
  if (valid_utf8(raw)) {
    append_json_string(out, raw);
  } else {
    append_json_string(out, utf8_lossy(raw));
  }
}

void json_member(std::string& out, const char* indent, const char* key, const std::string& value, bool last = false) {
  out += indent;
  out.push_back('"');
  out += key;
  out += "\": ";
  json_string(out, value);
  out += last ? "\n" : ",\n";
}

void json_number_member(std::string& out, const char* indent, const char* key, const std::string& number,
                        bool last = false) {
  out += indent;
  out.push_back('"');
  out += key;
  out += "\": ";
  out += number;
  out += last ? "\n" : ",\n";
}

// Shortest round-trip form with ".0" on whole values, null when not finite:
// the form every document of the engine uses.
std::string json_double(double x) { return nlohmann::ordered_json(x).dump(); }

// A top-level list member whose entries are objects written by `entry`.
template <typename T, typename F>
void json_list(std::string& out, const char* key, const std::vector<T>& items, bool last, F entry) {
  out += "  \"";
  out += key;
  if (items.empty()) {
    out += last ? "\": []\n" : "\": [],\n";
    return;
  }
  out += "\": [\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += "    {\n";
    entry(out, items[i]);
    out += i + 1 < items.size() ? "    },\n" : "    }\n";
  }
  out += last ? "  ]\n" : "  ],\n";
}

}  // namespace

std::string graph_view_to_json(const GraphView& view) {
  std::string o;
  o.reserve(256 + view.nodes.size() * 220 + view.edges.size() * 200);
  o += "{\n";
  json_member(o, "  ", "name", view.name);
  json_member(o, "  ", "type", view.type);
  json_number_member(o, "  ", "node_count", std::to_string(view.node_count));
  json_number_member(o, "  ", "edge_count", std::to_string(view.edge_count));
  // A graph cut short says so, as a run document's coverage does.
  if (!view.limit_reasons.empty()) {
    json_member(o, "  ", "status", "partial");
    o += "  \"limit_reasons\": [\n";
    for (std::size_t i = 0; i < view.limit_reasons.size(); ++i) {
      o += "    ";
      o += nlohmann::ordered_json(view.limit_reasons[i]).dump();
      o += i + 1 < view.limit_reasons.size() ? ",\n" : "\n";
    }
    o += "  ],\n";
  }
  json_list(o, "nodes", view.nodes, false, [](std::string& out, const GraphViewNode& n) {
    json_member(out, "      ", "id", n.id);
    json_member(out, "      ", "label", n.label);
    json_member(out, "      ", "path", n.path);
    json_member(out, "      ", "lines", n.lines);
    json_member(out, "      ", "kind", n.kind);
    json_member(out, "      ", "symbol", n.symbol);
    json_number_member(out, "      ", "token_count", std::to_string(n.token_count), true);
  });
  json_list(o, "edges", view.edges, true, [](std::string& out, const GraphViewEdge& e) {
    json_member(out, "      ", "source", e.source);
    json_member(out, "      ", "source_symbol", e.source_symbol);
    json_member(out, "      ", "target", e.target);
    json_member(out, "      ", "target_symbol", e.target_symbol);
    json_number_member(out, "      ", "weight", json_double(e.weight));
    json_member(out, "      ", "category", e.category, true);
  });
  o += "}\n";
  return o;
}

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
      case '\r': out += "&#xD;"; break;
      case '\t':
      case '\n': out.push_back(c); break;
      default:
        // XML 1.0 admits no other C0 control, not even as a character
        // reference, so a path holding one would make the document unreadable.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\uFFFD";
        } else {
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
    if (!n.symbol.empty()) o += "      <data key=\"d_symbol\">" + xml_escape(n.symbol) + "</data>\n";
    o += "      <data key=\"d_tokens\">" + std::to_string(n.token_count) + "</data>\n";
    o += "    </node>\n";
  }
  for (std::size_t i = 0; i < view.edges.size(); ++i) {
    const auto& e = view.edges[i];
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
      if (e.source >= g.node_ids.size() || e.target >= g.node_ids.size()) continue;
      per_category[e.category] += 1;
      in_degree[e.target] += 1;
    }
    std::vector<std::pair<std::uint32_t, std::uint64_t>> rows(in_degree.begin(), in_degree.end());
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
        in_degree[e.target] += e.categories[c];
      }
    }
    std::vector<std::uint32_t> rows;
    for (std::uint32_t i = 0; i < in_degree.size(); ++i) {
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
  if (s.node_count >= 2) {
    s.density = static_cast<double>(s.edge_count) /
                (static_cast<double>(s.node_count) * static_cast<double>(s.node_count - 1));
  }
  for (const auto& [c, n] : per_category) s.edge_type_counts.emplace_back(category_name(c), n);
  return s;
}

}  // namespace vornask

namespace vornask {


Result<std::shared_ptr<const GraphModel>> build_project_graph_model(const std::string& root_dir) {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(root_dir, ec);
  if (ec) return fail("failed to canonicalize root_dir '" + root_dir + "'");
  auto unlimited = [] { return new_resource_governor(ResourceLimits::unlimited(), UNLIMITED); };
  GovernorHandle walk_gov = unlimited();
  std::vector<std::string> files = walk_candidate_files(root, CandidateExclusionSet{}, {}, *walk_gov);
  std::vector<std::filesystem::path> paths(files.begin(), files.end());
  GovernorHandle parse_gov = unlimited();
  FragmentIdSet seen;
  std::vector<Fragment> fragments = parse_files_governed(paths, root, {}, seen, nullptr, false, *parse_gov, {});
  count_fragment_tokens_par(fragments);
  GovernorHandle edge_gov = unlimited();
  bool large = fragments.size() > operating_limits().heavy_builder_fragment_limit;
  BuiltEdges built = build_edges(fragments, root.string(), large, edge_gov);
  ProjectGraph graph = project_graph_from_edges(fragments, std::move(built));

  auto model = std::make_shared<GraphModel>();
  model->root = root.string();
  // Only a stop counts against the graph: what the unlimited stages record
  // per file (a lossy or oversized file) is not reported here.
  std::set<LimitReason> stops;
  for (const GovernorHandle& gov : {walk_gov, parse_gov, edge_gov})
    for (LimitReason r : limited_files_report(*gov, {}, nullptr).limit_reasons)
      if (r == LimitReason::Cancelled || r == LimitReason::Deadline) stops.insert(r);
  for (LimitReason r : stops) model->limit_reasons.emplace_back(limit_reason_name(r));
  model->fragments.reserve(fragments.size());
  auto to_model = [](const Fragment& f) {
    ModelFragment m;
    m.path = f.id.path();
    m.start = f.id.start_line();
    m.end = f.id.end_line();
    m.symbol = f.symbol;
    // Every export and label shows the symbol: it is redacted like shown content.
    if (m.symbol) sanitize_in_place(*m.symbol);
    m.kind = std::string(fragment_kind_name(f.kind));
    m.token_count = f.token_count;
    return m;
  };
  for (const auto& f : fragments) model->fragments.push_back(to_model(f));
  for (std::size_t n = 0; n < graph.node_count(); ++n) {
    const FragmentId& id = graph.node(static_cast<std::uint32_t>(n));
    ModelFragment m;
    m.path = id.path();
    m.start = id.start_line();
    m.end = id.end_line();
    model->node_ids.push_back(std::move(m));
  }
  if (graph.forward) {
    model->has_rows = true;
    model->offsets = graph.forward->offsets;
    model->targets.assign(graph.forward->targets.begin(), graph.forward->targets.end());
    model->weights.assign(graph.forward->weights.begin(), graph.forward->weights.end());
  }
  for (const auto& e : graph.edges) {
    model->edges.push_back({e.source, e.target, static_cast<std::uint8_t>(e.category)});
  }
  model->node_count = graph.node_count();
  model->edge_count = graph.edge_count();
  model->finish();
  return std::shared_ptr<const GraphModel>(std::move(model));
}

}  // namespace vornask
