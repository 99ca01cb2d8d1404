#include "rank/graph.hpp"

#include "base/blocked_buckets.hpp"
#include "run/resource.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>

namespace vornask {

namespace {

inline std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

std::vector<std::pair<FragmentId, double>> row_entries(const std::optional<AdjacencyRows>& rows, const FragmentId& id) {
  std::vector<std::pair<FragmentId, double>> out;
  if (!rows) return out;
  auto u = rows->node_of(id);
  if (!u) return out;
  for (std::uint32_t k = rows->offsets[*u]; k < rows->offsets[*u + 1]; ++k) {
    out.emplace_back((*rows->nodes)[rows->targets[k]], rows->weights[k]);
  }
  return out;
}

// A category outside the table is named "generic", the last row.
EdgeCategory evidence_category(EdgeCategory c) {
  return static_cast<EdgeCategory>(std::min<std::size_t>(static_cast<std::size_t>(c), EDGE_CATEGORY_COUNT - 1));
}

// Adds the mass `c` that `source` sends; of equal masses the source whose
// path sorts first is the best.
void credit(NodeCategoryEvidence& ev, std::uint32_t source, double c, const NodeList& nodes) {
  ev.total += c;
  if (c > ev.best || (c == ev.best && nodes[source].path() < nodes[ev.best_source].path())) {
    ev.best_source = source;
    ev.best = c;
  }
}


struct OutEdge {
  double weight;
  std::uint32_t target;
  EdgeCategory category;
};

bool target_less(const OutEdge& a, const OutEdge& b) { return a.target < b.target; }

// body(v) for each node v, on the pool.
template <class Body>
void for_each_node(std::uint32_t n, const Body& body) {
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, n, 256), [&](const tbb::blocked_range<std::uint32_t>& r) {
    for (std::uint32_t v = r.begin(); v != r.end(); ++v) body(v);
  });
}

// The driver hands its edges over grouped by source; other callers may not.
bool by_source(const BigVector<WeightedEdge>& edges) {
  if (edges.size() < 2) return true;
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(1, edges.size(), 1u << 14), true,
      [&](const tbb::blocked_range<std::size_t>& r, bool ok) {
        for (std::size_t i = r.begin(); ok && i != r.end(); ++i) ok = edges[i - 1].source <= edges[i].source;
        return ok;
      },
      [](bool a, bool b) { return a && b; });
}

[[noreturn]] void edge_outside_nodes() { throw std::logic_error("edge source outside the node list"); }

// Any edge list: bucketed by source, then each bucket ordered by target.
template <class Kept>
void rows_of_edges(const BigVector<WeightedEdge>& edges, std::uint32_t n, const Kept& kept, BigVector<TypedEdge>& typed,
                   AdjacencyRows& forward, AdjacencyRows& reverse) {
  std::vector<std::uint32_t> out_begin(static_cast<std::size_t>(n) + 1, 0);
  std::vector<std::uint32_t> in_begin(static_cast<std::size_t>(n) + 1, 0);
  for (const auto& e : edges) {
    if (!kept(e)) continue;
    if (e.source >= n || e.target >= n) edge_outside_nodes();
    ++out_begin[e.source + 1];
    ++in_begin[e.target + 1];
  }
  for (std::uint32_t v = 0; v < n; ++v) {
    out_begin[v + 1] += out_begin[v];
    in_begin[v + 1] += in_begin[v];
  }
  const std::uint32_t m = out_begin[n];
  BigVector<OutEdge> out(m);
  {
    std::vector<std::uint32_t> next(out_begin.begin(), out_begin.end() - 1);
    for (const auto& e : edges)
      if (kept(e)) out[next[e.source]++] = OutEdge{e.weight, e.target, e.category};
  }
  for_each_node(n, [&](std::uint32_t v) {
    std::sort(out.begin() + out_begin[v], out.begin() + out_begin[v + 1], target_less);
  });

  forward.offsets = std::move(out_begin);
  reverse.offsets = std::move(in_begin);
  typed.resize(m);
  forward.targets.resize(m);
  forward.weights.resize(m);
  reverse.targets.resize(m);
  reverse.weights.resize(m);
  // A source's typed edges and forward row are its own: filled on the pool.
  // Dealing them out by target is one pass on one thread, as hubs would have
  // every thread bumping the same cursors.
  for_each_node(n, [&](std::uint32_t v) {
    for (std::uint32_t k = forward.offsets[v]; k < forward.offsets[v + 1]; ++k) {
      const OutEdge& e = out[k];
      typed[k] = TypedEdge{v, e.target, e.category};
      forward.targets[k] = e.target;
      forward.weights[k] = e.weight;
    }
  });
  {
    std::vector<std::uint32_t> next(reverse.offsets.begin(), reverse.offsets.end() - 1);
    for (std::uint32_t v = 0; v < n; ++v)
      for (std::uint32_t k = forward.offsets[v]; k < forward.offsets[v + 1]; ++k) {
        const OutEdge& e = out[k];
        const std::uint32_t at = next[e.target]++;
        reverse.targets[at] = v;
        reverse.weights[at] = e.weight;
      }
  }
  BigVector<OutEdge>().swap(out);
}

// An edge list grouped by source: a source's kept edges are one stretch of
// it, in the order the general path would bucket them, so each row is
// sorted the same way and the rows come out the same, source by source on
// the pool. The reverse rows are dealt out by target in blocks of
// consecutive sources (BlockedBuckets): each reverse row still lists its
// sources ascending.
template <class Kept>
void rows_of_sorted_edges(const BigVector<WeightedEdge>& edges, std::uint32_t n, const Kept& kept,
                          BigVector<TypedEdge>& typed, AdjacencyRows& forward, AdjacencyRows& reverse) {
  std::vector<std::size_t> edge_begin(static_cast<std::size_t>(n) + 1);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, edge_begin.size(), 1024),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t v = r.begin(); v != r.end(); ++v)
                        edge_begin[v] = static_cast<std::size_t>(
                            std::lower_bound(edges.begin(), edges.end(), v,
                                             [](const WeightedEdge& e, std::size_t s) { return e.source < s; }) -
                            edges.begin());
                    });
  for (std::size_t i = edge_begin[n]; i < edges.size(); ++i)
    if (kept(edges[i])) edge_outside_nodes();
  std::vector<std::uint32_t> out_begin(static_cast<std::size_t>(n) + 1, 0);
  std::atomic<bool> outside{false};
  for_each_node(n, [&](std::uint32_t v) {
    std::uint32_t count = 0;
    for (std::size_t i = edge_begin[v]; i < edge_begin[v + 1]; ++i)
      if (kept(edges[i])) {
        if (edges[i].target >= n) outside.store(true, std::memory_order_relaxed);
        ++count;
      }
    out_begin[v + 1] = count;
  });
  if (outside.load()) edge_outside_nodes();
  for (std::uint32_t v = 0; v < n; ++v) out_begin[v + 1] += out_begin[v];
  const std::uint32_t m = out_begin[n];

  BlockedBuckets by_target(std::span<const std::uint32_t>(out_begin), n);
  // The arrays are filled while their pages are first touched, apart.
  tbb::parallel_invoke([&] { typed.resize(m); }, [&] { forward.targets.resize(m); },
                       [&] { forward.weights.resize(m); }, [&] { reverse.targets.resize(m); },
                       [&] { reverse.weights.resize(m); },
                       [&] {
                         by_target.count([&](std::size_t first, std::size_t last, std::uint32_t* at) {
                           for (std::size_t i = edge_begin[first]; i < edge_begin[last]; ++i)
                             if (kept(edges[i])) ++at[edges[i].target];
                         });
                       });
  std::vector<std::uint32_t> in_begin = by_target.offsets();

  tbb::enumerable_thread_specific<std::vector<OutEdge>> scratch;
  for_each_node(n, [&](std::uint32_t v) {
    if (out_begin[v] == out_begin[v + 1]) return;
    std::vector<OutEdge>& row = scratch.local();
    row.clear();
    for (std::size_t i = edge_begin[v]; i < edge_begin[v + 1]; ++i)
      if (kept(edges[i])) row.push_back(OutEdge{edges[i].weight, edges[i].target, edges[i].category});
    std::sort(row.begin(), row.end(), target_less);
    std::uint32_t k = out_begin[v];
    for (const OutEdge& e : row) {
      typed[k] = TypedEdge{v, e.target, e.category};
      forward.targets[k] = e.target;
      forward.weights[k] = e.weight;
      ++k;
    }
  });
  forward.offsets = std::move(out_begin);
  reverse.offsets = std::move(in_begin);
  by_target.place([&](std::size_t first, std::size_t last, std::uint32_t* next) {
    for (auto v = static_cast<std::uint32_t>(first); v < last; ++v)
      for (std::uint32_t k = forward.offsets[v]; k < forward.offsets[v + 1]; ++k) {
        const std::uint32_t at = next[forward.targets[k]]++;
        reverse.targets[at] = v;
        reverse.weights[at] = forward.weights[k];
      }
  });
}

// The distinct ids of the fragments. Those that are nodes are marked by
// number on the pool, without a table of their own; only the rest, none
// when the graph was built from these fragments, are told apart by a set.
std::size_t distinct_fragment_count(const std::vector<Fragment>& fragments, const NodeIndex& index, std::uint32_t n) {
  std::vector<std::uint8_t> marked(n, 0);
  tbb::enumerable_thread_specific<std::vector<const FragmentId*>> strays;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, fragments.size(), 512),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        auto it = index.find(fragments[i].id);
                        if (it != index.end() && it->second < n)
                          std::atomic_ref<std::uint8_t>(marked[it->second]).store(1, std::memory_order_relaxed);
                        else
                          strays.local().push_back(&fragments[i].id);
                      }
                    });
  std::size_t count = static_cast<std::size_t>(std::count(marked.begin(), marked.end(), std::uint8_t{1}));
  FragmentIdSet others;
  for (const auto& list : strays)
    for (const FragmentId* id : list) others.insert(*id);
  return count + others.size();
}

}  // namespace

std::optional<std::uint32_t> AdjacencyRows::node_of(const FragmentId& id) const {
  if (!index) return std::nullopt;
  auto it = index->find(id);
  if (it == index->end()) return std::nullopt;
  return static_cast<std::uint32_t>(it->second);
}

std::optional<std::uint32_t> ProjectGraph::node_of(const FragmentId& id) const {
  auto it = index->find(id);
  if (it == index->end()) return std::nullopt;
  return static_cast<std::uint32_t>(it->second);
}

ProjectGraph project_graph_from_edges(const std::vector<Fragment>& fragments, BuiltEdges built) {
  ProjectGraph graph;
  auto nodes = std::make_shared<const NodeList>(std::move(built.nodes));
  auto index = std::make_shared<const NodeIndex>(std::move(built.index));
  const auto n = static_cast<std::uint32_t>(nodes->size());

  // The run's fragment ids are gathered beside the rows, which never read them.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_invoke(
        [&] {
          // The kept edges bucketed by source, then each bucket ordered by target:
          // the typed list and the forward rows come without sorting the
          // whole run. Each pair comes once, so the order is the one a sort by
          // (source, target) gives; the reverse rows are the forward rows dealt out
          // by target, which leaves each of them ordered by source.
          auto kept = [](const WeightedEdge& e) {
            return e.source != e.target && std::isfinite(e.weight) && e.weight > 0.0;
          };
          AdjacencyRows forward, reverse;
          if (by_source(built.edges))
            rows_of_sorted_edges(built.edges, n, kept, graph.edges, forward, reverse);
          else
            rows_of_edges(built.edges, n, kept, graph.edges, forward, reverse);
          BigVector<WeightedEdge>().swap(built.edges);
          for (AdjacencyRows* rows : {&forward, &reverse}) {
            rows->out_weight.assign(n, 0.0);
            for_each_node(n, [&](std::uint32_t v) {
              double sum = 0.0;
              for (std::uint32_t e = rows->offsets[v]; e < rows->offsets[v + 1]; ++e) sum += rows->weights[e];
              rows->out_weight[v] = sum;
            });
            rows->node_count = n;
            rows->nodes = nodes;
            rows->index = index;
          }
          graph.forward = std::move(forward);
          graph.reverse = std::move(reverse);
        },
        [&] { graph.fragment_count = distinct_fragment_count(fragments, *index, n); });
  });

  graph.nodes = std::move(nodes);
  graph.index = std::move(index);
  graph.statistics = std::move(built.statistics);
  return graph;
}

NodeFiles node_files(const ProjectGraph& graph) {
  NodeFiles out;
  const auto& nodes = *graph.nodes;
  out.file_of.resize(nodes.size());
  // The driver's nodes are sorted, so a path is looked up once per run of
  // its nodes; the table keeps any other order right as well.
  std::unordered_map<std::string_view, std::uint32_t> numbers;
  for (std::size_t v = 0; v < nodes.size(); ++v) {
    const std::string& path = nodes[v].path();
    if (v > 0 && (&path == &nodes[v - 1].path() || path == nodes[v - 1].path())) {
      out.file_of[v] = out.file_of[v - 1];
      continue;
    }
    auto [it, inserted] = numbers.try_emplace(path, static_cast<std::uint32_t>(out.first_node.size()));
    if (inserted) out.first_node.push_back(static_cast<std::uint32_t>(v));
    out.file_of[v] = it->second;
  }
  return out;
}

std::uint8_t edge_category_between(const ProjectGraph& graph, const FragmentId& a, const FragmentId& b) {
  auto ia = graph.node_of(a);
  auto ib = graph.node_of(b);
  if (!ia || !ib) return NO_EDGE_CATEGORY;
  const auto key = pair_key(*ia, *ib);
  auto it = std::lower_bound(graph.edges.begin(), graph.edges.end(), key,
                             [](const TypedEdge& e, std::uint64_t k) { return pair_key(e.source, e.target) < k; });
  if (it == graph.edges.end() || pair_key(it->source, it->target) != key) return NO_EDGE_CATEGORY;
  return static_cast<std::uint8_t>(it->category);
}

std::optional<double> edge_weight_between(const ProjectGraph& graph, const FragmentId& a, const FragmentId& b) {
  if (!graph.forward) return std::nullopt;
  const auto& rows = *graph.forward;
  auto ia = rows.node_of(a);
  auto ib = rows.node_of(b);
  if (!ia || !ib) return std::nullopt;
  for (std::uint32_t k = rows.offsets[*ia]; k < rows.offsets[*ia + 1]; ++k) {
    if (rows.targets[k] == *ib) return rows.weights[k];
  }
  return std::nullopt;
}

std::vector<std::pair<FragmentId, double>> out_edges(const ProjectGraph& graph, const FragmentId& id) {
  return row_entries(graph.forward, id);
}

std::vector<std::pair<FragmentId, double>> in_edges(const ProjectGraph& graph, const FragmentId& id) {
  return row_entries(graph.reverse, id);
}

GraphEdgeRecord quotient_edge_record(const QuotientEdge& edge) {
  GraphEdgeRecord rec;
  rec.source = edge.source;
  rec.target = edge.target;
  rec.weight = edge.weight;
  // std::map iterates names in byte order, so the first of equal counts wins.
  const std::string* best = nullptr;
  std::uint64_t best_count = 0;
  for (const auto& [name, count] : edge.category_counts) {
    if (!best || count > best_count) {
      best = &name;
      best_count = count;
    }
  }
  if (best) rec.category = *best;
  return rec;
}

std::string relative_path_text(std::string_view path, std::string_view root) {
  return utf8_lossy(
      relative_path_string(std::filesystem::path(std::string(root)), std::filesystem::path(std::string(path))));
}

NodeEvidence incoming_evidence_by_node(const ProjectGraph& graph, const ScoreMap& scores) {
  NodeEvidence out;
  const auto& nodes = *graph.nodes;
  const std::size_t n = nodes.size();
  for (const auto& e : graph.edges) {
    if (e.source >= n || e.target >= n) throw std::logic_error("typed edge outside the node list");
  }
  if (scores.empty() || !graph.forward) return out;
  // Each node's score looked up once, not once per edge; only a positive
  // score sends mass.
  std::vector<double> score(n, 0.0);
  for (std::size_t v = 0; v < n; ++v) {
    auto s = scores.find(nodes[v]);
    if (s != scores.end() && s->second > 0.0) score[v] = s->second;
  }
  const AdjacencyRows& rows = *graph.forward;
  constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;
  // Each target's entries are chained from its first: a target has at most
  // one per category, so a chain is short.
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> next;
  std::vector<NodeCategoryEvidence> made;  // in the order of their first edge
  std::uint32_t row_source = kNoEntry;
  std::uint32_t k = 0, row_end = 0;
  std::size_t step = 0;
  for (const auto& e : graph.edges) {
    // Past the deadline the evidence gathered so far stands.
    if (!governor_checkpoint(step++, 256, 0)) break;
    const double s = score[e.source];
    if (!(s > 0.0)) continue;
    // The typed edges and the forward rows are both sorted by (source,
    // target): one pointer walks the source's row beside its edges, stopping
    // at the first entry of a target as a search of the row would.
    if (e.source != row_source) {
      row_source = e.source;
      k = rows.offsets[e.source];
      row_end = rows.offsets[e.source + 1];
    }
    while (k < row_end && rows.targets[k] < e.target) ++k;
    if (k == row_end || rows.targets[k] != e.target) continue;
    const double w = rows.weights[k];
    if (!(w > 0.0)) continue;
    const double c = s * w;
    if (first.empty()) first.assign(n, kNoEntry);
    const EdgeCategory cat = evidence_category(e.category);
    std::uint32_t at = first[e.target];
    while (at != kNoEntry && made[at].category != cat) at = next[at];
    if (at == kNoEntry) {
      at = static_cast<std::uint32_t>(made.size());
      next.push_back(first[e.target]);
      first[e.target] = at;
      made.push_back({e.target, cat, e.source, 0.0, 0.0});
    }
    credit(made[at], e.source, c, nodes);
  }
  if (made.empty()) return out;
  out.offsets.assign(n + 1, 0);
  for (const auto& ev : made) ++out.offsets[ev.target + 1];
  for (std::size_t v = 0; v < n; ++v) out.offsets[v + 1] += out.offsets[v];
  std::vector<std::uint32_t> fill(out.offsets.begin(), out.offsets.end() - 1);
  out.entries.resize(made.size());
  for (const auto& ev : made) out.entries[fill[ev.target]++] = ev;
  return out;
}

namespace {

// The typed edges from u to v: the forward row's entries for v from `k`
// on, when the typed list holds them at the same places (the graph's own
// construction lays both out alike) and nothing beside them names the same
// pair; else the search of the whole list.
std::pair<std::size_t, std::size_t> typed_edges_between(const ProjectGraph& graph, std::uint32_t u, std::uint32_t v,
                                                        std::size_t k) {
  const auto& edges = graph.edges;
  const auto& targets = graph.forward->targets;
  const std::size_t row_end = graph.forward->offsets[u + 1];
  auto same = [&](std::size_t i) { return edges[i].source == u && edges[i].target == v; };
  if (edges.size() == targets.size()) {
    std::size_t end = k;
    while (end < row_end && targets[end] == v && same(end)) ++end;
    if (end > k && (k == 0 || !same(k - 1)) && (end == edges.size() || !same(end))) return {k, end};
  }
  auto typed = std::equal_range(edges.begin(), edges.end(), TypedEdge{u, v, EdgeCategory::Generic},
                                [](const TypedEdge& a, const TypedEdge& b) {
                                  return a.source != b.source ? a.source < b.source : a.target < b.target;
                                });
  return {static_cast<std::size_t>(typed.first - edges.begin()), static_cast<std::size_t>(typed.second - edges.begin())};
}

}  // namespace

std::vector<NodeCategoryEvidence> incoming_evidence_of(const ProjectGraph& graph, const NodeScoreOf& score_of,
                                                       std::uint32_t v) {
  std::vector<NodeCategoryEvidence> out;
  if (!graph.forward || !graph.reverse || v >= graph.node_count()) return out;
  const AdjacencyRows& fwd = *graph.forward;
  const AdjacencyRows& rev = *graph.reverse;
  const auto& nodes = *graph.nodes;
  const auto& edges = graph.edges;
  std::uint32_t previous = 0xFFFFFFFFu;
  for (std::uint32_t r = rev.offsets[v]; r < rev.offsets[v + 1]; ++r) {
    // The reverse row lists the sources ascending, a repeated pair side by side.
    const std::uint32_t u = rev.targets[r];
    if (u == previous) continue;
    previous = u;
    const double s = score_of(u);
    if (!(s > 0.0)) continue;
    // The first entry of the target in the source's row, as the walk of
    // every edge finds it.
    const auto row_begin = fwd.targets.begin() + fwd.offsets[u];
    const auto row_end = fwd.targets.begin() + fwd.offsets[u + 1];
    const auto k = std::lower_bound(row_begin, row_end, v);
    if (k == row_end || *k != v) continue;
    const auto at = static_cast<std::size_t>(k - fwd.targets.begin());
    const double w = fwd.weights[at];
    if (!(w > 0.0)) continue;
    const double c = s * w;
    const auto [first, last] = typed_edges_between(graph, u, v, at);
    for (std::size_t e = first; e != last; ++e) {
      const EdgeCategory cat = evidence_category(edges[e].category);
      auto ev = std::find_if(out.begin(), out.end(), [&](const NodeCategoryEvidence& x) { return x.category == cat; });
      if (ev == out.end()) {
        out.push_back({v, cat, u, 0.0, 0.0});
        ev = out.end() - 1;
      }
      credit(*ev, u, c, nodes);
    }
  }
  return out;
}

std::vector<NodeCategoryEvidence> incoming_evidence_of(const ProjectGraph& graph, const ScoreMap& scores,
                                                       std::uint32_t v) {
  if (scores.empty()) return {};
  const auto& nodes = *graph.nodes;
  return incoming_evidence_of(
      graph,
      [&](std::uint32_t u) {
        auto found = scores.find(nodes[u]);
        return found != scores.end() && found->second > 0.0 ? found->second : 0.0;
      },
      v);
}

CategoryEvidenceMap incoming_category_evidence(const ProjectGraph& graph, const ScoreMap& scores) {
  CategoryEvidenceMap out;
  const NodeEvidence evidence = incoming_evidence_by_node(graph, scores);
  const auto& nodes = *graph.nodes;
  for (const auto& ev : evidence.entries) {
    out[nodes[ev.target]].try_emplace(std::string(edge_category_name(ev.category)),
                                      CategoryEvidence{nodes[ev.best_source], ev.total, ev.best});
  }
  return out;
}

std::vector<std::uint32_t> seed_hops_by_node(const ProjectGraph& graph, const FragmentIdSet& seeds) {
  const std::size_t n = graph.nodes->size();
  std::vector<std::uint32_t> hops(n, NO_HOPS);
  std::vector<std::uint32_t> queue;
  for (const auto& s : seeds) {
    auto u = graph.node_of(s);
    if (u && hops[*u] == NO_HOPS) {
      hops[*u] = 0;
      queue.push_back(*u);
    }
  }
  // The forward and reverse rows hold the typed edges both ways: together
  // they are each node's undirected neighbours.
  if (!graph.forward || !graph.reverse) return hops;
  const AdjacencyRows* both[] = {&*graph.forward, &*graph.reverse};
  // Past the deadline the walk stops: the distances found so far stand.
  for (std::size_t head = 0; head < queue.size(); ++head) {
    if (!governor_checkpoint(head, 256, 0)) break;
    const std::uint32_t u = queue[head];
    const std::uint32_t d = hops[u] + 1;
    for (const AdjacencyRows* rows : both) {
      for (std::uint32_t k = rows->offsets[u]; k < rows->offsets[u + 1]; ++k) {
        const std::uint32_t v = rows->targets[k];
        if (hops[v] == NO_HOPS) {
          hops[v] = d;
          queue.push_back(v);
        }
      }
    }
  }
  return hops;
}

std::unordered_map<FragmentId, std::uint32_t, FragmentIdHash> seed_hop_distances(const ProjectGraph& graph,
                                                                                 const FragmentIdSet& seeds) {
  std::unordered_map<FragmentId, std::uint32_t, FragmentIdHash> out;
  for (const auto& s : seeds) out.emplace(s, 0);
  const std::vector<std::uint32_t> hops = seed_hops_by_node(graph, seeds);
  const auto& nodes = *graph.nodes;
  for (std::size_t v = 0; v < hops.size(); ++v) {
    if (hops[v] != NO_HOPS) out.emplace(nodes[v], hops[v]);
  }
  return out;
}

}  // namespace vornask
