// Whole-project graph analytics: quotient graphs, coupling metrics, hotspots,
// Mermaid text, the export view and its JSON and GraphML forms, the summary.
//
// The analytics work on `GraphModel`, a flat read-only picture of a project
// graph (fragments, nodes, compressed rows, categorised edge list) that is
// filled once from the engine's project graph and then shared by every call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/numbers.hpp"
#include "run/resource.hpp"

namespace vornask {

// Edge category codes as the graph stores them; 9 is the catch-all "generic".
inline constexpr std::uint8_t kCategoryCount = 10;
inline constexpr std::uint8_t kGenericCategory = 9;
const char* category_name(std::uint8_t code);
// Exact, case-sensitive; every other text (also "generic") gives the catch-all.
std::uint8_t category_from_name(const std::string& name);

struct ModelFragment {
  std::string path;  // as the fragment id stores it (root-relative or full)
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::optional<std::string> symbol;
  std::string kind;  // document (snake-case) name, e.g. "function"
  std::uint32_t token_count = 0;
};

struct ModelEdge {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::uint8_t category = kGenericCategory;
};

struct GraphModel {
  std::string root;                      // canonical root path
  std::vector<ModelFragment> fragments;  // in the project's list order
  // Graph nodes in node order, each the index into `fragments` of the fragment
  // with the node's id (the last one when ids repeat), -1 when none has it.
  std::vector<std::int64_t> node_fragment;
  // Fragment-id key of each node (path, start, end), kept for nodes whose
  // fragment is not in the list.
  std::vector<ModelFragment> node_ids;
  bool has_rows = false;
  std::vector<std::uint32_t> offsets;  // node count + 1
  std::vector<std::uint32_t> targets;
  std::vector<double> weights;
  std::vector<ModelEdge> edges;  // sorted by source, then target
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  // Why the build stopped before the whole project was read and linked
  // ("cancelled"), named as run documents name limit reasons; empty for a
  // whole graph.
  std::vector<std::string> limit_reasons;
  // The listed source files it could not read (a file or folder the user may
  // not read), by root-relative path, each with its reason ("read_failed").
  std::vector<LimitedFile> limited_files;

  // Index of the fragment for (path, start, end): the last fragment with that id.
  std::optional<std::size_t> fragment_index(const std::string& path, std::uint32_t start, std::uint32_t end) const;
  // Weight of the first row entry from node a to node b.
  std::optional<double> weight_between(std::uint32_t a, std::uint32_t b) const;
  // Category of the edge from node a to node b (binary search of `edges`).
  std::optional<std::uint8_t> category_between(std::uint32_t a, std::uint32_t b) const;

  // Builds the id index; call once after filling the fields.
  void finish();

 private:
  struct KeyHash {
    std::size_t operator()(const std::string& k) const;
  };
  std::unordered_map<std::string, std::size_t, KeyHash> by_id_;
};

enum class QuotientLevel : std::uint8_t { Fragment, File, Directory };
// "fragment", "file" or "directory" exactly; else "unknown quotient level: <text>".
Result<QuotientLevel> parse_quotient_level(const std::string& text);
const char* quotient_level_name(QuotientLevel level);

using CategoryFilter = std::optional<std::set<std::uint8_t>>;
// None gives no filter; "unknown edge category: <name>" for a bad name.
Result<CategoryFilter> parse_edge_categories(const std::optional<std::vector<std::string>>& names);

// The text under which a path is grouped: the path after the root (whole
// components), else the path unchanged.
std::string root_relative_display(const std::string& path, const std::optional<std::string>& root);

struct QuotientNode {
  std::string id;
  std::string label;
  std::uint64_t token_count = 0;
  double internal_weight = 0.0;
  std::uint32_t fragment_count = 0;
};

// One directed edge between two different groups; `source` and `target` are
// positions in `QuotientGraph::nodes`.
struct QuotientArc {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  double weight = 0.0;
  std::uint32_t categories[kCategoryCount] = {};
  bool has_categories() const;
  // The most counted category; ties go to the name first in byte order.
  std::optional<std::uint8_t> top_category() const;
};

// Groups in the order they were first met and one arc per ordered pair of
// groups. Neither order means anything: every consumer sorts what it prints.
struct QuotientGraph {
  std::vector<QuotientNode> nodes;
  std::vector<QuotientArc> edges;
  const std::string& source_key(const QuotientArc& e) const { return nodes[e.source].id; }
  const std::string& target_key(const QuotientArc& e) const { return nodes[e.target].id; }
};

std::optional<std::string> utf8_root(const GraphModel& g);
QuotientGraph build_quotient(const GraphModel& g, QuotientLevel level, const std::optional<std::string>& root,
                             const CategoryFilter& filter);

struct ModuleMetrics {
  std::string name;
  double cohesion = 0.0;
  double coupling = 0.0;
  double instability = 0.0;
  std::uint32_t fan_in = 0;
  std::uint32_t fan_out = 0;
};
std::vector<ModuleMetrics> coupling_metrics(const GraphModel& g, QuotientLevel level, const CategoryFilter& filter);

struct HotspotRow {
  std::string file;
  double score = 0.0;
  std::uint32_t out_degree = 0;
};
std::vector<HotspotRow> hotspots(const GraphModel& g, std::uint64_t top, const CategoryFilter& filter);

std::string to_mermaid(const QuotientGraph& q, std::uint64_t top_n);

struct GraphViewNode {
  std::string id, label, path, lines, kind, symbol;
  std::uint32_t token_count = 0;
};
struct GraphViewEdge {
  std::string source, source_symbol, target, target_symbol, category;
  double weight = 0.0;
};
struct GraphView {
  std::string name;
  std::string type = "project_graph";
  std::vector<GraphViewNode> nodes;
  std::vector<GraphViewEdge> edges;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::vector<std::string> limit_reasons;  // the model's; the writers add them only when present
};
GraphView export_graph_view(const GraphModel& g, QuotientLevel level);
std::string graph_view_to_json(const GraphView& view);
std::string xml_escape(const std::string& text);
std::string write_graphml(const GraphView& view);

struct InDegreeRow {
  std::string label;
  std::uint64_t in_degree = 0;
};
struct GraphSummary {
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t file_count = 0;
  double density = 0.0;
  std::vector<std::pair<std::string, std::uint64_t>> edge_type_counts;
  std::vector<InDegreeRow> top_in_degree;
};
GraphSummary graph_summary(const GraphModel& g, std::uint64_t top_n, QuotientLevel level);


// Walks, parses and links the whole working tree of `root_dir` into a model
// (no deadline, unlimited limits; the thread's cancel token still applies: a
// cancelled build keeps what it had and names "cancelled" in the model's
// limit reasons).
Result<std::shared_ptr<const GraphModel>> build_project_graph_model(const std::string& root_dir);

}  // namespace vornask
