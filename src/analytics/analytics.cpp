/*
 * Builds a graph model of a project's source and answers lookups on it. build_project_graph_model
 * walks the tree, parses files into fragments, counts tokens, builds edges and copies the result
 * into a GraphModel, whose finish() then indexes it by path and line range. Fragment lookups
 * depend on that index, weight lookups on the row arrays, and category lookups on the order of the
 * edge list. The remaining helpers translate category codes, quotient levels and paths to and from
 * display text.
 */
#include "analytics/analytics.hpp"
#include "analytics/internal.hpp"

#include "lang/sanitize.hpp"

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "base/paths.hpp"
#include "base/tree_file.hpp"
#include "base/types.hpp"
#include "lang/languages.hpp"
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

// A name's position is its category code, and lookups in both directions rely on it, so reordering
// entries changes what stored codes mean.
constexpr const char* kCategoryNames[kCategoryCount] = {
    "semantic", "structural", "sibling", "config",    "config_generic",
    "document", "similarity", "history", "test_edge", "generic",
};

// The NUL cannot occur in a file path, so it marks where the path ends and the range text begins,
// and two different pairs cannot run together into one key.
std::string id_key(const std::string& path, std::uint32_t start, std::uint32_t end) {
  std::string k = path;
  k.push_back('\0');
  k += LineRange{start, end}.text();
  return k;
}

// Stops at one character so the filesystem root survives: "/a//" becomes "/a", but "//" becomes
// "/".
std::string strip_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

bool valid_utf8(std::string_view s) { return is_valid_utf8(s); }

// The last component when it is an ordinary name, valid UTF-8.
std::optional<std::string> normal_file_name(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  // A trailing "/." names the directory before it.
  while (p.size() >= 2 && p.compare(p.size() - 2, 2, "/.") == 0) {
    // Dropping "/." can expose more slashes or another "/.", hence the loop: "src/lib/./" shrinks
    // to "src/lib/." and then "src/lib", which yields "lib".
    p.resize(p.size() - 2);
    while (!p.empty() && p.back() == '/') p.pop_back();
  }
  auto pos = p.rfind('/');
  std::string last = pos == std::string::npos ? p : p.substr(pos + 1);
  // "/" has been stripped to nothing by now, and "." and ".." name no entry of their own, so none
  // of them gives a name.
  if (last.empty() || last == "." || last == ".." || !valid_utf8(last)) return std::nullopt;
  return last;
}

std::string name_or_whole(const std::string& path) {
  if (auto n = normal_file_name(path)) return *n;
  return utf8_lossy(path);
}

const char* category_name(std::uint8_t code) {
  return code < kCategoryCount ? kCategoryNames[code] : kCategoryNames[kGenericCategory];
}

std::uint8_t category_from_name(const std::string& name) {
  // The loop ends before the generic code, so "generic" and an unknown name both return it. A
  // caller that must tell them apart has to compare the text, as parse_edge_categories does.
  for (std::uint8_t i = 0; i < kGenericCategory; ++i) {
    if (name == kCategoryNames[i]) return i;
  }
  return kGenericCategory;
}

std::size_t GraphModel::KeyHash::operator()(const std::string& k) const {
  return static_cast<std::size_t>(XXH3_64bits(k.data(), k.size()));
}

// Call this after fragments and node_ids are filled, and again if either changes. If two fragments
// share path and range, the later index wins.
void GraphModel::finish() {
  by_id_.clear();
  by_id_.reserve(fragments.size());
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    by_id_[id_key(fragments[i].path, fragments[i].start, fragments[i].end)] = i;
  }
  // Runs parallel to node_ids; -1 marks a node that matches no fragment.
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
  // Row a spans offsets[a] up to offsets[a + 1], so offsets needs one entry more than there are
  // rows. With offsets {0, 2, 3}, node 0 owns entries 0 and 1, node 1 owns entry 2, and node 2 has
  // no row.
  if (!has_rows || a + 1 >= offsets.size()) return std::nullopt;
  for (std::uint32_t k = offsets[a]; k < offsets[a + 1] && k < targets.size(); ++k) {
    if (targets[k] == b) return weights[k];
  }
  return std::nullopt;
}

std::optional<std::uint8_t> GraphModel::category_between(std::uint32_t a, std::uint32_t b) const {
  // The binary search needs edges sorted by source, then target. Nothing here sorts them: the
  // builder keeps the order of the projected graph.
  auto it = std::lower_bound(edges.begin(), edges.end(), std::pair{a, b}, [](const ModelEdge& e, const auto& key) {
    return std::pair{e.source, e.target} < key;
  });
  // lower_bound stops at the first pair not less than the key, which may be another edge: asking
  // for (0, 2) among (0, 1) and (0, 4) lands on (0, 4).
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
  // An absent list gives a default-constructed filter, while a present but empty list falls
  // through and gives one built from an empty set.
  if (!names) return CategoryFilter{};
  std::set<std::uint8_t> out;
  for (const auto& n : *names) {
    std::uint8_t code = category_from_name(n);
    // The generic code also stands for "not recognised", so only the literal name may pass with
    // it; one unknown name fails the whole list.
    if (code == kGenericCategory && n != "generic") return fail("unknown edge category: " + n);
    out.insert(code);
  }
  return CategoryFilter{std::move(out)};
}

std::string root_relative_display(const std::string& path, const std::optional<std::string>& root) {
  if (!root || root->empty()) return path;
  std::string r = strip_trailing_slashes(*root);
  if (path == r) return "";
  // The closing slash keeps the match on a component boundary: root "/repo" turns "/repo/src/a.c"
  // into "src/a.c" but leaves "/repository/a.c" alone. Root "/" already ends in one, and "//"
  // would match no ordinary path.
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
    // The highest count wins, and a tie goes to the alphabetically first name, so config 3 and
    // semantic 3 give config whatever their codes. The string_view makes this compare text rather
    // than pointers.
    if (!best || categories[c] > categories[*best] ||
        (categories[c] == categories[*best] && std::string_view(category_name(c)) < category_name(*best))) {
      best = c;
    }
  }
  return best;
}

std::optional<std::string> utf8_root(const GraphModel& g) {
  // An undecodable root is withheld rather than converted, since a lossy copy would name a
  // different path.
  if (valid_utf8(g.root)) return g.root;
  return std::nullopt;
}

namespace {

constexpr std::size_t kGraphLimitedFilesShown = 20;

// The tracked source files the graph holds nothing of because they could not
// be read: those the walk dropped as unreadable (their folder cannot be
// searched) and those it kept whose parse gave nothing (the file cannot be
// opened). A file that is missing, or readable and empty, is no loss. Each is
// named by its bytes, so the name asks about the same file again.
void note_unreadable_graph_files(const std::filesystem::path& root, const std::vector<std::string>& walked,
                                 const std::vector<std::string>& refused, const std::vector<Fragment>& fragments,
                                 ResourceGovernor& governor) {
  StringSet with_fragments;
  for (const Fragment& f : fragments) with_fragments.insert(f.id.path());
  const std::string root_text = root.native();
  auto lost = [&](const std::string& full) {
    std::string rel = relative_path_string(root, full);
    // Files whose name maps to no language are skipped, because the graph would not be expected to
    // hold them.
    if (language_of_file_name(utf8_lossy(rel))) record_file_degradation(governor, LimitReason::ReadFailed, rel);
  };
  for (const std::string& full : refused) lost(full);
  // Files that produced fragments were evidently read, so only the rest are probed, with the
  // smallest head that shows whether reading works.
  for (const std::string& full : walked)
    if (!with_fragments.contains(full) && read_tree_file_head(root_text, full, 1).status == TreeFileStatus::Failed)
      lost(full);
}

}  // namespace

Result<std::shared_ptr<const GraphModel>> build_project_graph_model(const std::string& root_dir) {
  std::error_code ec;
  // canonical also fails when the path does not exist, so a bad root ends here before any walking.
  std::filesystem::path root = std::filesystem::canonical(root_dir, ec);
  if (ec) return fail("failed to canonicalize root_dir '" + root_dir + "'");
  // Each stage gets its own governor, so its reasons are recorded separately and merged further
  // down.
  auto unlimited = [] { return new_resource_governor(ResourceLimits::unlimited(), UNLIMITED); };
  GovernorHandle walk_gov = unlimited();
  std::vector<std::string> refused;
  std::vector<std::string> files = walk_candidate_files(root, CandidateExclusionSet{}, {}, *walk_gov, &refused);
  std::vector<std::filesystem::path> paths(files.begin(), files.end());
  GovernorHandle parse_gov = unlimited();
  FragmentIdSet seen;
  std::vector<Fragment> fragments = parse_files_governed(paths, root, {}, seen, nullptr, false, *parse_gov, {});
  // A stopped parse leaves files without fragments merely because it never reached them, so the
  // check is skipped then. Its findings go to the walk governor and must be recorded before the
  // merge below.
  if (!parse_gov->stopped()) note_unreadable_graph_files(root, files, refused, fragments, *walk_gov);
  count_fragment_tokens_par(fragments);
  GovernorHandle edge_gov = unlimited();
  bool large = fragments.size() > operating_limits().heavy_builder_fragment_limit;
  BuiltEdges built = build_edges(fragments, root.string(), large, edge_gov);
  ProjectGraph graph = project_graph_from_edges(fragments, std::move(built));

  auto model = std::make_shared<GraphModel>();
  model->root = root.string();
  // Only a stop or a file it could not read counts against the graph: what
  // the unlimited stages record per file (a lossy or oversized file) is not
  // reported here.
  auto counts = [](LimitReason r) {
    return r == LimitReason::Cancelled || r == LimitReason::Deadline || r == LimitReason::ReadFailed;
  };
  // Sets remove repeats between the three governors and fix the output order, whichever stage
  // reported first.
  std::set<LimitReason> stops;
  std::set<LimitedFile> unread;
  for (const GovernorHandle& gov : {walk_gov, parse_gov, edge_gov}) {
    for (LimitReason r : gov->reasons())
      if (counts(r)) stops.insert(r);
    for (const LimitedFile& f : limit_snapshot(*gov))
      if (f.reason == LimitReason::ReadFailed) unread.insert(f);
  }
  for (LimitReason r : stops) model->limit_reasons.emplace_back(limit_reason_name(r));
  // As many as a run's report names, the first by path.
  for (const LimitedFile& f : unread) {
    if (model->limited_files.size() == kGraphLimitedFilesShown) break;
    model->limited_files.push_back(f);
  }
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
    // Nodes carry only path and range, which is all finish() needs to match them to fragments.
    ModelFragment m;
    m.path = id.path();
    m.start = id.start_line();
    m.end = id.end_line();
    model->node_ids.push_back(std::move(m));
  }
  // The flag is set together with the three arrays, because weight_between trusts it before
  // touching offsets.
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
  // Must come after both lists are filled and before the model is handed out as const, since it
  // writes the index.
  model->finish();
  return std::shared_ptr<const GraphModel>(std::move(model));
}

}  // namespace vornask
