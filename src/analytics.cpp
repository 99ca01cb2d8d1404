/*
 * Builds a graph of the code fragments under a directory and derives reports from it: coupling
 * figures, file hotspots, Mermaid diagrams, JSON and GraphML exports, and a summary.
 * build_project_graph_model walks, parses and links the files, copies the result into a GraphModel
 * and calls finish(), which fills the lookup tables the reports use. build_quotient merges
 * fragments that share a text key into one node and adds up the edges between keys; the coupling
 * figures and the file and directory levels of the view and summary rest on it. Rows are sorted
 * with tie-breaks, so results do not depend on map order.
 */
#include "analytics.hpp"

#include "candidate_files.hpp"
#include "edges/mod.hpp"
#include "effective_config.hpp"
#include "git.hpp"
#include "graph.hpp"
#include "pipeline.hpp"
#include "resource.hpp"
#include "tokens.hpp"

#include <xxhash.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

namespace vornask {

namespace {

// The position in this table is the category's code. Codes come from a cast of the edge builder's
// category and also index the counters of QuotientArc, so the order here must match both.
constexpr const char* kCategoryNames[kCategoryCount] = {
    "semantic", "structural", "sibling", "config",    "config_generic",
    "document", "similarity", "history", "test_edge", "generic",
};

// The file with the most targets scores 0.5, and the others get a proportional share of that.
constexpr double kHotspotScale = 0.5;

// The NUL byte cannot occur in a POSIX path, so the path and the line range cannot run into each
// other.
std::string id_key(const std::string& path, std::uint32_t start, std::uint32_t end) {
  std::string k = path;
  k.push_back('\0');
  k += std::to_string(start);
  k.push_back('-');
  k += std::to_string(end);
  return k;
}

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      // The length comes with the smallest code point that needs it, which is how overlong forms
      // are caught below. A stray continuation byte or a byte from 0xF8 up leaves the length at 0
      // and counts as invalid.
      len = 4, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= n;
    std::uint32_t cp = 0;
    if (ok) {
      // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three
      // and 0x07 for four.
      cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
      // The bytes C0 80 decode to 0, below the minimum of 0x80, and are refused. Surrogates and
      // values past U+10FFFF are refused too.
      ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moving on by one byte lets a valid character right after a bad byte survive. It also means
      // that the surrogate bytes ED A0 80 become three replacement characters.
      ++i;
    }
  }
  return out;
}

// A U+FFFD already in the input is copied unchanged, so it does not make the text invalid.
bool valid_utf8(const std::string& s) { return lossy_utf8(s) == s; }

// A lone "/" is kept, since removing it would turn the root directory into an empty path.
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
    // So "a/b/." gives "b", the same as "a/b/".
    p.resize(p.size() - 2);
    while (!p.empty() && p.back() == '/') p.pop_back();
  }
  auto pos = p.rfind('/');
  std::string last = pos == std::string::npos ? p : p.substr(pos + 1);
  if (last.empty() || last == "." || last == ".." || !valid_utf8(last)) return std::nullopt;
  return last;
}

// Falls back to the whole path for "/", "..", or a name that is not valid UTF-8, so the caller
// gets text it can print.
std::string name_or_whole(const std::string& path) {
  if (auto n = normal_file_name(path)) return *n;
  return lossy_utf8(path);
}

// The parent of a relative text taken as a path, or none.
std::optional<std::string> parent_of(const std::string& rel) {
  std::string p = rel;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/") return std::nullopt;
  auto pos = p.rfind('/');
  // A bare name has the empty parent, which differs from none: "src/a.py" gives "src", "a.py"
  // gives "", "/a" gives "/", and "/" gives none.
  if (pos == std::string::npos) return std::string();
  std::string parent = p.substr(0, pos);
  if (parent.empty()) return std::string("/");
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent;
}

std::string lines_text(std::uint32_t start, std::uint32_t end) { return std::to_string(start) + "-" + std::to_string(end); }

// The NUL keeps the pair "ab", "c" apart from "a", "bc".
std::string edge_key(const std::string& s, const std::string& t) {
  std::string k = s;
  k.push_back('\0');
  k += t;
  return k;
}

// Fragments with equal keys become one node in build_quotient, so the key decides the grouping and
// is also the node's id.
std::string group_key(const ModelFragment& f, QuotientLevel level, const std::optional<std::string>& root) {
  std::string rel = root_relative_display(f.path, root);
  switch (level) {
    case QuotientLevel::Fragment:
      return rel + ":" + lines_text(f.start, f.end);
    case QuotientLevel::File:
      return rel;
    case QuotientLevel::Directory: {
      auto parent = parent_of(rel);
      // Files directly under the root have an empty parent and are grouped as ".". Directories
      // whose name is not valid UTF-8 join that same group.
      if (parent && !parent->empty() && valid_utf8(*parent)) return *parent;
      return ".";
    }
  }
  return rel;
}

// Called for the first fragment of a group. File and directory labels come from the last path
// component, so two nodes may share a label while their ids differ.
std::string group_label(const ModelFragment& f, QuotientLevel level, const std::string& key) {
  switch (level) {
    case QuotientLevel::Fragment: {
      std::string name = name_or_whole(f.path);
      // A fragment with a symbol reads like "parse (a.py:10)", and one without like "a.py:10-20".
      if (f.symbol) return *f.symbol + " (" + name + ":" + std::to_string(f.start) + ")";
      return name + ":" + lines_text(f.start, f.end);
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

// A quote would end the quoted label and "#" starts a character code in Mermaid. The input is read
// once, so the "#" of an inserted code is not escaped again.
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
  // Whole weights print without decimals, so 2.0 becomes "2" while 2.34 becomes "2.3".
  if (std::isfinite(w) && std::fabs(w - nearest) < std::numeric_limits<double>::epsilon()) {
    long long v;
    // Converting a double outside the range of long long is undefined, so values from 2^63 up and
    // from -2^63 down are clamped first.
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
  // The largest double has 309 digits before the point, so any finite value fits.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.1f", w);
  return buf;
}

}  // namespace

// A code past the table reads as the generic category instead of indexing out of bounds.
const char* category_name(std::uint8_t code) {
  return code < kCategoryCount ? kCategoryNames[code] : kCategoryNames[kGenericCategory];
}

// An unknown name and "generic" give the same code, so a caller that must tell them apart has to
// compare the name, as parse_edge_categories does.
std::uint8_t category_from_name(const std::string& name) {
  for (std::uint8_t i = 0; i < kGenericCategory; ++i) {
    if (name == kCategoryNames[i]) return i;
  }
  return kGenericCategory;
}

// Halves round away from zero. For 2/3 at three places the scaled value 666.67 becomes 667, which
// gives 0.667.
double round_places(double x, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

// The length is passed along, so the NUL inside a key and the line range after it are hashed too.
std::size_t GraphModel::KeyHash::operator()(const std::string& k) const {
  return static_cast<std::size_t>(XXH3_64bits(k.data(), k.size()));
}

// Must run after fragments and node_ids are filled, and again if either changes, because both
// tables hold positions in those vectors.
void GraphModel::finish() {
  by_id_.clear();
  by_id_.reserve(fragments.size());
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    // When two fragments have the same id the later one replaces the earlier, and
    // export_graph_view follows the same rule.
    by_id_[id_key(fragments[i].path, fragments[i].start, fragments[i].end)] = i;
  }
  // A node with no matching fragment keeps -1, and build_quotient leaves out its edges.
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

// Row a holds the entries from offsets[a] up to but not including offsets[a + 1]. With offsets 0,
// 2, 5, node 1 owns entries 2, 3 and 4, which are scanned one by one for b.
std::optional<double> GraphModel::weight_between(std::uint32_t a, std::uint32_t b) const {
  if (!has_rows || a + 1 >= offsets.size()) return std::nullopt;
  for (std::uint32_t k = offsets[a]; k < offsets[a + 1] && k < targets.size(); ++k) {
    // weights runs parallel to targets, so one position serves both.
    if (targets[k] == b) return weights[k];
  }
  return std::nullopt;
}

std::optional<std::uint8_t> GraphModel::category_between(std::uint32_t a, std::uint32_t b) const {
  // The binary search needs edges sorted by source and then target. With another order it could
  // miss an edge that exists.
  auto it = std::lower_bound(edges.begin(), edges.end(), std::pair{a, b}, [](const ModelEdge& e, const auto& key) {
    return std::pair{e.source, e.target} < key;
  });
  // lower_bound gives the first edge not below the key, which may be a different edge, so both
  // ends are compared.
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
  // No list means no filtering, while an empty list gives a set with no codes, which the reports
  // treat as refusing every edge.
  if (!names) return CategoryFilter{};
  std::set<std::uint8_t> out;
  for (const auto& n : *names) {
    std::uint8_t code = category_from_name(n);
    // Tells a misspelt name from a real request for "generic", since both come back with the same
    // code.
    if (code == kGenericCategory && n != "generic") return fail("unknown edge category: " + n);
    out.insert(code);
  }
  return CategoryFilter{std::move(out)};
}

std::string root_relative_display(const std::string& path, const std::optional<std::string>& root) {
  if (!root || root->empty()) return path;
  std::string r = strip_trailing_slashes(*root);
  if (path == r) return "";
  // The slash belongs to the prefix, so root "/repo" shortens "/repo/src/a.py" to "src/a.py" but
  // leaves "/repository/x" as it is. The root "/" already ends in one.
  std::string prefix = r == "/" ? r : r + "/";
  if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
    std::string rest = path.substr(prefix.size());
    while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
    // Only a shortened path has its invalid bytes replaced; a path outside the root is returned
    // unchanged.
    return lossy_utf8(rest);
  }
  // Covers a path equal to the root but written with a trailing slash.
  if (path.size() == prefix.size() && path == prefix) return "";
  return path;
}

bool QuotientArc::has_categories() const {
  return std::any_of(std::begin(categories), std::end(categories), [](std::uint32_t c) { return c > 0; });
}

// The category with the most edges wins, and on equal counts the name first in the alphabet: with
// 2 "semantic" and 2 "config" edges the answer is "config". Without any counts there is none.
std::optional<std::uint8_t> QuotientArc::top_category() const {
  std::optional<std::uint8_t> best;
  for (std::uint8_t c = 0; c < kCategoryCount; ++c) {
    if (categories[c] == 0) continue;
    if (!best || categories[c] > categories[*best] ||
        (categories[c] == categories[*best] && std::string(category_name(c)) < category_name(*best))) {
      best = c;
    }
  }
  return best;
}

// Without a root, root_relative_display returns full paths, so the reports still work when the
// root is not valid UTF-8.
std::optional<std::string> utf8_root(const GraphModel& g) {
  if (valid_utf8(g.root)) return g.root;
  return std::nullopt;
}

QuotientGraph build_quotient(const GraphModel& g, QuotientLevel level, const std::optional<std::string>& root,
                             const CategoryFilter& filter) {
  QuotientGraph q;
  // Runs parallel to g.fragments, so the edge pass can go from a node to its fragment and on to
  // its group without building the key again.
  std::vector<std::string> key_of(g.fragments.size());
  for (std::size_t i = 0; i < g.fragments.size(); ++i) {
    const auto& f = g.fragments[i];
    std::string key = group_key(f, level, root);
    key_of[i] = key;
    auto it = q.nodes.find(key);
    if (it == q.nodes.end()) {
      QuotientNode node;
      node.id = key;
      node.label = group_label(f, level, key);
      it = q.nodes.emplace(key, std::move(node)).first;
    }
    it->second.fragment_count += 1;
    it->second.token_count += f.token_count;
  }
  // Without adjacency rows the result still has its nodes and token totals, but no edges.
  if (!g.has_rows || g.node_fragment.empty() || g.fragments.empty()) return q;
  const std::size_t nodes = g.node_fragment.size();
  for (std::uint32_t n = 0; n < nodes && n + 1 < g.offsets.size(); ++n) {
    if (g.node_fragment[n] < 0) continue;
    const std::string& sk = key_of[static_cast<std::size_t>(g.node_fragment[n])];
    for (std::uint32_t k = g.offsets[n]; k < g.offsets[n + 1] && k < g.targets.size(); ++k) {
      std::uint32_t t = g.targets[k];
      // Skips targets that have no group: those outside the node table and those without a
      // fragment.
      if (t >= nodes || g.node_fragment[t] < 0) continue;
      const std::string& tk = key_of[static_cast<std::size_t>(g.node_fragment[t])];
      // The rows carry weights but no categories, so the category is looked up in the edge list.
      // An edge missing there counts as generic.
      std::uint8_t cat = g.category_between(n, t).value_or(kGenericCategory);
      if (filter && (filter->empty() || !filter->count(cat))) continue;
      double w = g.weights[k];
      // An edge inside one group, a self-loop included, adds to that node's internal weight and
      // creates no arc.
      if (sk == tk) {
        q.nodes[sk].internal_weight += w;
        continue;
      }
      auto ek = edge_key(sk, tk);
      auto it = q.edges.find(ek);
      if (it == q.edges.end()) {
        QuotientArc e;
        e.source = sk;
        e.target = tk;
        it = q.edges.emplace(ek, std::move(e)).first;
      }
      // The weight adds up while the category counter counts edges: two semantic edges of 0.5 and
      // 0.25 give weight 0.75 and a semantic count of 2.
      it->second.weight += w;
      it->second.categories[cat] += 1;
    }
  }
  return q;
}

std::vector<ModuleMetrics> coupling_metrics(const GraphModel& g, QuotientLevel level, const CategoryFilter& filter) {
  QuotientGraph q = build_quotient(g, level, utf8_root(g), filter);
  std::unordered_map<std::string, double> out_w, in_w;
  // Sets of neighbour names, so fan-in and fan-out count modules and not the edges between them.
  std::unordered_map<std::string, std::set<std::string>> out_n, in_n;
  for (const auto& [k, e] : q.edges) {
    out_w[e.source] += e.weight;
    in_w[e.target] += e.weight;
    out_n[e.source].insert(e.target);
    in_n[e.target].insert(e.source);
  }
  std::vector<std::string> keys;
  keys.reserve(q.nodes.size());
  for (const auto& [k, n] : q.nodes) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::vector<ModuleMetrics> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    ModuleMetrics m;
    m.name = k;
    double internal = q.nodes[k].internal_weight;
    // The count checks avoid operator[] on a missing key, which would insert an entry.
    double external = (out_w.count(k) ? out_w[k] : 0.0) + (in_w.count(k) ? in_w[k] : 0.0);
    double total = internal + external;
    // With internal weight 3, outgoing 1 and incoming 2 the total is 6, so cohesion and coupling
    // are both 0.5. A module without weight keeps its default figures.
    if (total > 0) {
      m.cohesion = round_places(internal / total, 3);
      m.coupling = round_places(external / total, 3);
    }
    m.fan_in = in_n.count(k) ? static_cast<std::uint32_t>(in_n[k].size()) : 0;
    m.fan_out = out_n.count(k) ? static_cast<std::uint32_t>(out_n[k].size()) : 0;
    if (m.fan_in + m.fan_out != 0) {
      // The outgoing share of all neighbours: fan-out 1 with fan-in 3 gives 0.25. An isolated
      // module is left at the default, which avoids dividing by zero.
      m.instability = round_places(static_cast<double>(m.fan_out) / (m.fan_in + m.fan_out), 3);
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<HotspotRow> hotspots(const GraphModel& g, std::uint64_t top, const CategoryFilter& filter) {
  auto root = utf8_root(g);
  // Files come from the fragments, so one without outgoing edges still gets a row, with degree and
  // score zero.
  std::set<std::string> files;
  for (const auto& f : g.fragments) files.insert(root_relative_display(f.path, root));
  std::vector<std::string> node_file(g.node_ids.size());
  for (std::size_t n = 0; n < g.node_ids.size(); ++n) node_file[n] = root_relative_display(g.node_ids[n].path, root);
  // Distinct target files for each source file; ten edges into the same file count once.
  std::unordered_map<std::string, std::set<std::string>> targets;
  for (const auto& e : g.edges) {
    if (filter && (filter->empty() || !filter->count(e.category))) continue;
    if (e.source >= node_file.size() || e.target >= node_file.size()) continue;
    const auto& s = node_file[e.source];
    const auto& t = node_file[e.target];
    if (s == t) continue;
    targets[s].insert(t);
  }
  std::size_t max = 0;
  for (const auto& [k, v] : targets) max = std::max(max, v.size());
  // When no edge between files passes the filter there is no ranking to give, and the division by
  // max below would fail.
  if (max == 0) return {};
  std::vector<HotspotRow> rows;
  for (const auto& f : files) {
    HotspotRow r;
    r.file = f;
    auto it = targets.find(f);
    r.out_degree = it == targets.end() ? 0 : static_cast<std::uint32_t>(it->second.size());
    // With a maximum of 8, a file with 2 targets scores 2 / 8 * 0.5 = 0.125.
    r.score = round_places(static_cast<double>(r.out_degree) / static_cast<double>(max) * kHotspotScale, 4);
    rows.push_back(std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const HotspotRow& a, const HotspotRow& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.file < b.file;
  });
  if (rows.size() > top) rows.resize(static_cast<std::size_t>(top));
  return rows;
}

std::string to_mermaid(const QuotientGraph& q, std::uint64_t top_n) {
  if (q.nodes.empty()) return "graph LR\n";
  std::unordered_map<std::string, double> strength;
  // A node's strength is its internal weight plus the weight of its arcs in both directions, so
  // each arc counts towards both of its ends.
  for (const auto& [k, n] : q.nodes) strength[k] = n.internal_weight;
  for (const auto& [k, e] : q.edges) {
    strength[e.source] += e.weight;
    strength[e.target] += e.weight;
  }
  std::vector<const QuotientNode*> ranked;
  for (const auto& [k, n] : q.nodes) ranked.push_back(&n);
  std::sort(ranked.begin(), ranked.end(), [&](const QuotientNode* a, const QuotientNode* b) {
    double sa = strength[a->id], sb = strength[b->id];
    if (sa != sb) return sa > sb;
    return a->id < b->id;
  });
  // Taking the minimum in 64 bits keeps a very large top_n from being cut short by the narrower
  // type.
  std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(top_n, ranked.size()));
  std::unordered_map<std::string, std::string> diagram_id;
  std::string out = "graph LR";
  for (std::size_t i = 0; i < k; ++i) {
    const auto* n = ranked[i];
    // Node keys hold slashes, colons and dots, so the diagram uses plain ids n0, n1 and so on, by
    // rank.
    std::string id = "n" + std::to_string(i);
    diagram_id[n->id] = id;
    std::string text = n->label;
    if (text.empty()) {
      text = n->id;
      while (!text.empty() && text.back() == '/') text.pop_back();
      if (text.empty()) text = "root";
    }
    out += "\n    " + id + "[\"" + mermaid_escape(text) + "\"]";
  }
  std::vector<const QuotientArc*> edges;
  for (const auto& [key, e] : q.edges) edges.push_back(&e);
  std::sort(edges.begin(), edges.end(), [](const QuotientArc* a, const QuotientArc* b) {
    if (a->weight != b->weight) return a->weight > b->weight;
    if (a->source != b->source) return a->source < b->source;
    return a->target < b->target;
  });
  for (const auto* e : edges) {
    auto s = diagram_id.find(e->source);
    auto t = diagram_id.find(e->target);
    // Arcs to or from a node outside the first k are left out, since naming an undeclared id would
    // make Mermaid draw a new node.
    if (s == diagram_id.end() || t == diagram_id.end()) continue;
    auto cat = e->top_category();
    std::string cname = cat ? category_name(*cat) : "?";
    // Gives lines such as n0 -->|"semantic: 2"| n1, with the most frequent category and the total
    // weight.
    out += "\n    " + s->second + " -->|\"" + cname + ": " + mermaid_weight(e->weight) + "\"| " + t->second;
  }
  out += "\n";
  return out;
}

GraphView export_graph_view(const GraphModel& g, QuotientLevel level) {
  GraphView v;
  v.name = normal_file_name(g.root).value_or("unknown");
  if (level == QuotientLevel::Fragment) {
    // The fragment level strips the root even when it is not valid UTF-8, unlike the grouped
    // levels, which go through utf8_root.
    std::optional<std::string> root = g.root;
    // The fragment table by id: the last fragment with an id stands for it.
    std::vector<std::size_t> table;
    {
      std::unordered_map<std::string, std::size_t> last;
      for (std::size_t i = 0; i < g.fragments.size(); ++i) {
        last[id_key(g.fragments[i].path, g.fragments[i].start, g.fragments[i].end)] = i;
      }
      for (const auto& [k, i] : last) table.push_back(i);
    }
    // The table was filled from a hash map, so it needs a full order by path, start and end to
    // come out the same on each run.
    std::sort(table.begin(), table.end(), [&](std::size_t a, std::size_t b) {
      const auto& x = g.fragments[a];
      const auto& y = g.fragments[b];
      if (x.path != y.path) return x.path < y.path;
      if (x.start != y.start) return x.start < y.start;
      return x.end < y.end;
    });
    for (std::size_t i : table) {
      const auto& f = g.fragments[i];
      GraphViewNode n;
      std::string rel = root_relative_display(f.path, root);
      n.id = rel + ":" + lines_text(f.start, f.end);
      std::string name = name_or_whole(f.path);
      if (f.symbol && !f.symbol->empty()) {
        // The label shows the whole line range here, while group_label gives just the start line
        // for a fragment with a symbol.
        n.label = *f.symbol + " (" + name + ":" + lines_text(f.start, f.end) + ")";
      } else {
        n.label = name + ":" + lines_text(f.start, f.end);
      }
      n.path = rel;
      n.lines = lines_text(f.start, f.end);
      n.kind = f.kind;
      n.symbol = f.symbol.value_or("");
      n.token_count = f.token_count;
      v.nodes.push_back(std::move(n));
    }
    auto display = [&](std::uint32_t node) {
      const auto& id = g.node_ids[node];
      return id.path + ":" + lines_text(id.start, id.end);
    };
    std::vector<std::pair<std::string, std::size_t>> order;
    order.reserve(g.edges.size());
    for (std::size_t i = 0; i < g.edges.size(); ++i) {
      const auto& e = g.edges[i];
      // Dropping edges with an end outside node_ids here lets the lambdas and the loop below index
      // it without another check.
      if (e.source >= g.node_ids.size() || e.target >= g.node_ids.size()) continue;
      order.emplace_back("(" + display(e.source) + ", " + display(e.target) + ")", i);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto symbol_of = [&](std::uint32_t node) -> std::string {
      const auto& id = g.node_ids[node];
      auto idx = g.fragment_index(id.path, id.start, id.end);
      if (!idx) return "";
      return g.fragments[*idx].symbol.value_or("");
    };
    for (const auto& [text, i] : order) {
      const auto& e = g.edges[i];
      GraphViewEdge out;
      const auto& s = g.node_ids[e.source];
      const auto& t = g.node_ids[e.target];
      out.source = root_relative_display(s.path, root) + ":" + lines_text(s.start, s.end);
      out.target = root_relative_display(t.path, root) + ":" + lines_text(t.start, t.end);
      out.source_symbol = symbol_of(e.source);
      out.target_symbol = symbol_of(e.target);
      // The edge list has no weights, so they come from the rows. An edge missing there is
      // exported with weight 0.
      double w = g.weight_between(e.source, e.target).value_or(0.0);
      out.weight = std::isfinite(w) ? round_places(w, 4) : w;
      out.category = category_name(e.category);
      v.edges.push_back(std::move(out));
    }
    // Taken from the model, so the counts can differ from the lists when duplicate ids were merged
    // or edges skipped.
    v.node_count = g.node_count;
    v.edge_count = g.edge_count;
    return v;
  }
  QuotientGraph q = build_quotient(g, level, utf8_root(g), std::nullopt);
  std::vector<const QuotientNode*> nodes;
  for (const auto& [k, n] : q.nodes) nodes.push_back(&n);
  std::sort(nodes.begin(), nodes.end(), [](const QuotientNode* a, const QuotientNode* b) { return a->id < b->id; });
  for (const auto* n : nodes) {
    GraphViewNode out;
    out.id = n->id;
    // A grouped node has no single line range or symbol, so its key serves as both id and path and
    // those two fields stay at their defaults.
    out.path = n->id;
    out.label = n->label;
    out.kind = quotient_level_name(level);
    // The group total is wider than the exported field, so a larger sum stops at 4294967295
    // instead of wrapping round.
    out.token_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(n->token_count, 4294967295ULL));
    v.nodes.push_back(std::move(out));
  }
  std::vector<const QuotientArc*> edges;
  for (const auto& [k, e] : q.edges) edges.push_back(&e);
  std::sort(edges.begin(), edges.end(), [](const QuotientArc* a, const QuotientArc* b) {
    if (a->source != b->source) return a->source < b->source;
    return a->target < b->target;
  });
  for (const auto* e : edges) {
    GraphViewEdge out;
    out.source = e->source;
    out.target = e->target;
    // Grouped weights are passed on as summed, without the rounding to four places used at the
    // fragment level.
    out.weight = e->weight;
    auto c = e->top_category();
    out.category = c ? category_name(*c) : "";
    v.edges.push_back(std::move(out));
  }
  v.node_count = v.nodes.size();
  v.edge_count = v.edges.size();
  return v;
}

std::string graph_view_to_json(const GraphView& view) {
  // The ordered type writes keys in the order they are added, so moving these assignments changes
  // the output.
  nlohmann::ordered_json j;
  j["name"] = view.name;
  j["type"] = view.type;
  j["node_count"] = view.node_count;
  j["edge_count"] = view.edge_count;
  auto nodes = nlohmann::ordered_json::array();
  for (const auto& n : view.nodes) {
    nlohmann::ordered_json o;
    o["id"] = n.id;
    o["label"] = n.label;
    o["path"] = n.path;
    o["lines"] = n.lines;
    o["kind"] = n.kind;
    o["symbol"] = n.symbol;
    o["token_count"] = n.token_count;
    nodes.push_back(std::move(o));
  }
  j["nodes"] = std::move(nodes);
  auto edges = nlohmann::ordered_json::array();
  for (const auto& e : view.edges) {
    nlohmann::ordered_json o;
    o["source"] = e.source;
    o["source_symbol"] = e.source_symbol;
    o["target"] = e.target;
    o["target_symbol"] = e.target_symbol;
    // The JSON library writes an infinite or NaN weight as null, since JSON has no such numbers.
    o["weight"] = e.weight;
    o["category"] = e.category;
    edges.push_back(std::move(o));
  }
  j["edges"] = std::move(edges);
  // With the replace handler, invalid UTF-8 left in a path or symbol becomes U+FFFD instead of
  // making dump throw.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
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
      // An XML parser turns a raw carriage return into a line feed, so it is written as a
      // character reference to survive reading.
      case '\r': out += "&#xD;"; break;
      default: out.push_back(c);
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
  // Each row holds the id, the element it applies to, the attribute name and its type. The data
  // elements below refer to these ids, so both must change together.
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
  o += "  <graph id=\"" + xml_escape(view.name) + "\" edgedefault=\"directed\">\n";
  for (const auto& n : view.nodes) {
    o += "    <node id=\"" + xml_escape(n.id) + "\">\n";
    o += "      <data key=\"d_path\">" + xml_escape(n.path) + "</data>\n";
    o += "      <data key=\"d_lines\">" + xml_escape(n.lines) + "</data>\n";
    o += "      <data key=\"d_kind\">" + xml_escape(n.kind) + "</data>\n";
    // Nodes without a symbol leave the element out, so a reader can tell absence from an empty
    // value.
    if (!n.symbol.empty()) o += "      <data key=\"d_symbol\">" + xml_escape(n.symbol) + "</data>\n";
    o += "      <data key=\"d_tokens\">" + std::to_string(n.token_count) + "</data>\n";
    o += "    </node>\n";
  }
  for (std::size_t i = 0; i < view.edges.size(); ++i) {
    const auto& e = view.edges[i];
    // The edge id is its position in the view, so it holds for this export and not across
    // different graphs.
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
  // An ordered map, so the type counts at the end come out in the order of the category codes.
  std::map<std::uint8_t, std::uint64_t> per_category;
  if (level == QuotientLevel::Fragment) {
    s.node_count = g.node_count;
    s.edge_count = g.edge_count;
    std::unordered_map<std::uint32_t, std::uint64_t> in_degree;
    for (const auto& e : g.edges) {
      per_category[e.category] += 1;
      in_degree[e.target] += 1;
    }
    std::vector<std::pair<std::uint32_t, std::uint64_t>> rows(in_degree.begin(), in_degree.end());
    // Node indexes settle the last ties, which gives a total order however the hash map was
    // walked.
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
        // Without a symbol the label is the file name and start line, such as "a.py:10".
        r.label = name_or_whole(id.path) + ":" + std::to_string(id.start);
      }
      r.in_degree = rows[i].second;
      s.top_in_degree.push_back(std::move(r));
    }
  } else {
    QuotientGraph q = build_quotient(g, level, utf8_root(g), std::nullopt);
    s.node_count = q.nodes.size();
    s.edge_count = q.edges.size();
    std::unordered_map<std::string, std::uint64_t> in_degree;
    for (const auto& [k, e] : q.edges) {
      // Counts the edges merged into each arc: an arc made of three edges adds 3 to its target's
      // in-degree, although edge_count counts it once. Edges inside a group appear in neither.
      for (std::uint8_t c = 0; c < kCategoryCount; ++c) {
        if (e.categories[c] == 0) continue;
        per_category[c] += e.categories[c];
        in_degree[e.target] += e.categories[c];
      }
    }
    std::vector<std::pair<std::string, std::uint64_t>> rows(in_degree.begin(), in_degree.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      return a.first < b.first;
    });
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(top_n, rows.size()));
    for (std::size_t i = 0; i < k; ++i) s.top_in_degree.push_back({rows[i].first, rows[i].second});
  }
  // Share of the possible directed edges: 4 nodes and 3 edges give 3 / (4 * 3) = 0.25. With fewer
  // than two nodes the divisor would be zero, so the default stays.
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
  // Resolves symbolic links and relative parts, and fails when the directory does not exist, which
  // ends the build with an error.
  std::filesystem::path root = std::filesystem::canonical(root_dir, ec);
  if (ec) return fail("failed to canonicalize root_dir '" + root_dir + "'");
  // The walk, the parse and the edge stage each get a governor of their own with unlimited limits,
  // so they share no budget.
  auto unlimited = [] { return new_resource_governor(ResourceLimits::unlimited(), UNLIMITED); };
  GovernorHandle walk_gov = unlimited();
  std::vector<std::string> files = walk_candidate_files(root, CandidateExclusionSet{}, {}, *walk_gov);
  std::vector<std::filesystem::path> paths(files.begin(), files.end());
  GovernorHandle parse_gov = unlimited();
  FragmentIdSet seen;
  std::vector<Fragment> fragments = parse_files_governed(paths, root, {}, seen, nullptr, false, *parse_gov, {});
  // Must come before the fragments are copied into the model, because the token totals of the
  // reports are read from those copies.
  count_fragment_tokens_par(fragments);
  GovernorHandle edge_gov = unlimited();
  // Tells build_edges whether the project has more fragments than the limit for heavy builders.
  bool large = fragments.size() > operating_limits().heavy_builder_fragment_limit;
  BuiltEdges built = build_edges(fragments, root.string(), large, edge_gov);
  ProjectGraph graph = project_graph_from_edges(fragments, std::move(built));

  auto model = std::make_shared<GraphModel>();
  model->root = root.string();
  model->fragments.reserve(fragments.size());
  auto to_model = [](const Fragment& f) {
    ModelFragment m;
    m.path = f.id.path();
    m.start = f.id.start_line();
    m.end = f.id.end_line();
    m.symbol = f.symbol;
    m.kind = std::string(fragment_kind_name(f.kind));
    m.token_count = f.token_count;
    return m;
  };
  for (const auto& f : fragments) model->fragments.push_back(to_model(f));
  // Copied in node order, so a node number in the edges and rows is also its index in node_ids.
  // Only the path and lines are set; symbol and kind are found through the matching fragment.
  for (std::size_t n = 0; n < graph.node_count(); ++n) {
    const FragmentId& id = graph.node(static_cast<std::uint32_t>(n));
    ModelFragment m;
    m.path = id.path();
    m.start = id.start_line();
    m.end = id.end_line();
    model->node_ids.push_back(std::move(m));
  }
  // Without the forward rows has_rows is not set here, and build_quotient then returns nodes
  // without edges.
  if (graph.forward) {
    model->has_rows = true;
    model->offsets = graph.forward->offsets;
    model->targets = graph.forward->targets;
    model->weights = graph.forward->weights;
  }
  // The order is kept as it comes, and category_between relies on it being sorted by source and
  // target.
  for (const auto& e : graph.edges) {
    model->edges.push_back({e.source, e.target, static_cast<std::uint8_t>(e.category)});
  }
  model->node_count = graph.node_count();
  model->edge_count = graph.edge_count();
  // Comes last, since it indexes the fragments and nodes copied above. The model is then shared as
  // const, so readers cannot put those tables out of step.
  model->finish();
  return std::shared_ptr<const GraphModel>(std::move(model));
}

}  // namespace vornask
