/*
 * Turns changed hunks into a weight per seed fragment, then spreads weight from the seeds over the
 * graph rows by residual pushing. The weights may be handed to the ranking, which scales them to
 * sum to one; without them the seeds share equally. Both stages poll the governor and keep what
 * they have when told to stop: the weights return part-filled, the ranking comes back marked
 * truncated.
 */
#include "rank/ppr.hpp"

#include <algorithm>

#include "base/interval.hpp"
#include "config/effective_config.hpp"
#include "run/resource.hpp"

namespace vornask {

namespace {

constexpr std::uint64_t PPR_CHECKPOINT_INTERVAL = 4096;

// FIFO of node numbers; each node is queued at most once at a time, so a ring
// of n slots never overflows.
class NodeRing {
 public:
  // At least one slot, since the ring takes positions modulo the slot count.
  explicit NodeRing(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 1)) {}
  bool empty() const { return size_ == 0; }
  // Neither push nor pop checks its bounds: callers test empty() before popping, and keep each
  // node queued at most once.
  void push(std::uint32_t v) {
    slots_[(head_ + size_) % slots_.size()] = v;
    ++size_;
  }
  std::uint32_t pop() {
    std::uint32_t v = slots_[head_];
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return v;
  }

 private:
  std::vector<std::uint32_t> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

ChangedSpan changed_span(const ChangedHunk& hunk) {
  if (hunk.new_count > 0) return {hunk.new_start, hunk.new_start + hunk.new_count - 1};
  const std::uint32_t line = (hunk.old_count > 0 && hunk.new_start == 0) ? 1u : hunk.new_start;
  return {line, line};
}

SeedWeights changed_line_weights(const std::vector<ChangedHunk>& hunks, const FragmentIdSet& seeds,
                                 const std::vector<Fragment>& fragments, bool overlap) {
  SeedWeights weights;
  if (hunks.empty() || fragments.empty() || seeds.empty()) return weights;

  // Seed fragments per path, in fragment order: a hunk only meets fragments of its own file.
  // Past the deadline the weights stop where they are.
  std::size_t steps = 0;
  auto going = [&steps] { return governor_checkpoint(steps++, 256, 0); };
  std::unordered_map<std::string_view, std::vector<const FragmentId*>> by_path;
  for (const auto& f : fragments) {
    if (!going()) return weights;
    if (seeds.contains(f.id)) by_path[std::string_view(f.id.path())].push_back(&f.id);
  }
  // A hunk asks its file's seeds by their spans, not one by one: a file
  // edited in many places would otherwise cost its hunks times its seeds.
  std::unordered_map<std::string_view, LineSpanIndex> spans_by_path;
  for (const auto& [path, ids] : by_path) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    spans.reserve(ids.size());
    for (const FragmentId* id : ids) spans.emplace_back(id->start_line(), id->end_line());
    // Built in the order of ids, so a position reported by meeting() also indexes the path's list
    // in by_path.
    spans_by_path.emplace(path, LineSpanIndex(spans));
  }
  std::vector<std::uint32_t> met;
  for (const auto& h : hunks) {
    auto it = by_path.find(std::string_view(*h.path));
    if (it == by_path.end()) continue;
    if (!going()) return weights;
    const ChangedSpan span = changed_span(h);
    // A pure deletion has no new lines but counts as one, which keeps its weight above zero.
    const std::uint32_t lines = h.new_count > 0 ? h.new_count : 1;
    met.clear();
    spans_by_path.at(it->first).meeting(span.first, span.last, met);
    for (std::uint32_t k : met) {
      const FragmentId* id = it->second[k];
      if (!going()) return weights;
      const std::uint32_t amount =
          overlap ? std::min(id->end_line(), span.last) - std::max(id->start_line(), span.first) + 1 : lines;
      weights[*id] += static_cast<double>(amount);
    }
  }
  if (weights.empty()) return weights;

  // Seeds that no hunk met fall back to the largest hunk of their own file; a seed whose file has
  // no hunk stays without an entry.
  std::unordered_map<std::string_view, std::uint32_t> largest_hunk;
  for (const auto& h : hunks) {
    const std::uint32_t lines = h.new_count > 0 ? h.new_count : 1;
    auto [it, inserted] = largest_hunk.try_emplace(std::string_view(*h.path), lines);
    if (!inserted) it->second = std::max(it->second, lines);
  }
  std::vector<const FragmentId*> missing;
  for (const auto& s : seeds) {
    if (!going()) return weights;
    if (!weights.contains(s)) missing.push_back(&s);
  }
  for (const FragmentId* s : missing) {
    auto it = largest_hunk.find(std::string_view(s->path()));
    if (it != largest_hunk.end()) weights[*s] = static_cast<double>(it->second);
  }
  return weights;
}

// r holds weight still to be spread and p the settled score. A push moves the 1 - alpha share of a
// node's residual into p and passes the rest along its outgoing edges.
PprResult personalized_pagerank(const AdjacencyRows& rows, const FragmentIdSet& seeds, const SeedWeights* weights,
                                double alpha, double epsilon) {
  PprResult result;
  const std::uint32_t n = rows.node_count;
  if (n == 0) return result;
  const PprParams& params = ppr_params();

  std::vector<double> r(n, 0.0);
  std::vector<double> p(n, 0.0);
  std::vector<std::uint8_t> queued(n, 0);

  std::vector<std::uint32_t> seed_nodes;
  for (const auto& s : seeds) {
    if (auto v = rows.node_of(s)) seed_nodes.push_back(*v);
  }
  if (!seed_nodes.empty()) {
    if (weights) {
      std::vector<double> w;
      w.reserve(seed_nodes.size());
      double total = 0.0;
      // Walks the seeds with the same skip as above, so w[i] belongs to seed_nodes[i].
      for (const auto& s : seeds) {
        if (!rows.node_of(s)) continue;
        auto it = weights->find(s);
        const double x = it != weights->end() ? it->second : params.default_seed_weight;
        w.push_back(x);
        total += x;
      }
      if (total > 0.0) {
        for (std::size_t i = 0; i < seed_nodes.size(); ++i) r[seed_nodes[i]] = w[i] / total;
      }
    } else {
      const double share = 1.0 / static_cast<double>(seed_nodes.size());
      for (auto v : seed_nodes) r[v] = share;
    }
  }

  NodeRing queue(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (r[i] >= epsilon) {
      queue.push(i);
      queued[i] = 1;
    }
  }

  const std::uint64_t budget = std::min<std::uint64_t>(params.push_cap, params.push_per_node * n);
  std::uint64_t pushes = 0;
  const double keep = 1.0 - alpha;
  while (!queue.empty()) {
    const std::uint32_t u = queue.pop();
    // Tested with a node in hand, so a run that drains its queue exactly on budget is not marked
    // truncated.
    if (pushes >= budget || !governor_checkpoint(pushes, PPR_CHECKPOINT_INTERVAL, 0)) {
      result.truncated = true;
      break;
    }
    queued[u] = 0;
    const double t = r[u];
    if (t < epsilon) continue;
    p[u] += keep * t;
    // Cleared before spreading, as is the queued flag, so an edge back to u keeps its share and
    // can queue u again.
    r[u] = 0.0;
    const double ow = rows.out_weight[u];
    // Without outgoing weight the alpha share is dropped, so scores can sum to less than one.
    if (ow > 0.0) {
      const double spread = t * alpha;
      for (std::uint32_t k = rows.offsets[u]; k < rows.offsets[u + 1]; ++k) {
        const std::uint32_t v = rows.targets[k];
        r[v] += rows.weights[k] / ow * spread;
        if (r[v] >= epsilon && !queued[v]) {
          queue.push(v);
          queued[v] = 1;
        }
      }
    }
    ++pushes;
  }
  result.scores = std::move(p);
  result.pushes = pushes;
  return result;
}

}  // namespace vornask
