#include "edges/sharded.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <stdexcept>

#include "base/blocked_buckets.hpp"
#include "git/git.hpp"
#include "git/source.hpp"
#include "run/resource.hpp"

namespace vornask {

namespace {

// Whether a chunked builder loop takes chunk k, which begins at `step` of
// the one loop with `size` pairs held before it, as that loop would have:
// polled and charged before each chunk after the first, and ending with the
// first chunk left unfinished.
EdgeMap::MergeStep chunk_step(EdgeChargeCheckpoint& checkpoint, std::size_t k, std::size_t step, std::size_t size,
                              bool finished) {
  if (k > 0 && !checkpoint.go_on(step, size)) return EdgeMap::MergeStep::kStop;
  return finished ? EdgeMap::MergeStep::kTake : EdgeMap::MergeStep::kTakeLast;
}

constexpr std::uint32_t kNoGroup = std::numeric_limits<std::uint32_t>::max();

// The group of each number of group links, and each group's count of
// distinct numbers; nothing when a number lies in two groups or a link
// names a group that is not there, links a group to itself or weighs
// nothing.
struct GroupMembership {
  std::vector<std::uint32_t> group_of;  // by number, kNoGroup outside every group
  std::vector<std::uint64_t> distinct;  // by group
};
std::optional<GroupMembership> group_membership(const GroupLinks& linked, std::uint32_t numbers) {
  GroupMembership m;
  m.group_of.assign(numbers, kNoGroup);
  m.distinct.assign(linked.groups.size(), 0);
  for (std::uint32_t g = 0; g < linked.groups.size(); ++g)
    for (const std::uint32_t k : linked.groups[g]) {
      if (k >= numbers) return std::nullopt;
      std::uint32_t& of = m.group_of[k];
      if (of == g) continue;
      if (of != kNoGroup) return std::nullopt;
      of = g;
      ++m.distinct[g];
    }
  for (const GroupLinks::Link& l : linked.links)
    if (l.from == l.to || l.from >= linked.groups.size() || l.to >= linked.groups.size() || !(l.weight > 0.0))
      return std::nullopt;
  return m;
}

std::uint32_t group_link_numbers(const GroupLinks& linked, const EdgeMap& map) {
  std::uint32_t numbers = 0;
  for (const std::vector<std::uint32_t>& group : linked.groups)
    for (const std::uint32_t k : group) numbers = std::max(numbers, k + 1);
  for (const EdgeMap::Entry& e : map) numbers = std::max({numbers, e.source + 1, e.target + 1});
  return numbers;
}

// Offsets and items of lists by key, filled in item order: list k is
// items[begin[k], begin[k + 1]).
struct GroupLinkLists {
  std::vector<std::uint32_t> begin, items;
};
template <class KeyOf>
GroupLinkLists group_link_lists(std::size_t keys, std::size_t n, const KeyOf& key_of) {
  GroupLinkLists out;
  out.begin.assign(keys + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (const std::uint32_t k = key_of(i); k != kNoGroup) ++out.begin[k + 1];
  for (std::size_t k = 0; k < keys; ++k) out.begin[k + 1] += out.begin[k];
  out.items.resize(out.begin[keys]);
  std::vector<std::uint32_t> next(out.begin.begin(), out.begin.end() - 1);
  for (std::size_t i = 0; i < n; ++i)
    if (const std::uint32_t k = key_of(i); k != kNoGroup) out.items[next[k]++] = static_cast<std::uint32_t>(i);
  return out;
}

}  // namespace

FragmentFiles number_fragment_files(std::span<const Fragment* const> fragments) {
  FragmentFiles out;
  out.file_of.resize(fragments.size());
  StringMap<std::uint32_t> numbers;
  const std::string* last_path = nullptr;
  std::uint32_t last_file = 0;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    const Fragment& f = *fragments[i];
    const std::string& path = f.id.path();
    // A file's fragments mostly come together: the same text skips the table.
    if (!last_path || (last_path != &path && *last_path != path)) {
      auto [it, fresh] = numbers.try_emplace(path, static_cast<std::uint32_t>(out.paths.size()));
      if (fresh) {
        out.paths.push_back(&path);
        out.representative.push_back(static_cast<std::uint32_t>(i));
      }
      last_path = &path;
      last_file = it->second;
    }
    out.file_of[i] = last_file;
    std::uint32_t& best = out.representative[last_file];
    if (better_representative(f, *fragments[best])) best = static_cast<std::uint32_t>(i);
  }
  return out;
}

std::vector<char> representative_flags(std::span<const Fragment* const> fragments, const FragmentFiles& files) {
  std::vector<char> flags(fragments.size());
  for (std::size_t i = 0; i < fragments.size(); ++i)
    flags[i] = fragments[files.representative[files.file_of[i]]]->id == fragments[i]->id;
  return flags;
}

std::vector<std::uint32_t> distinct_files_per_name(std::span<std::vector<std::uint64_t>> pairs, std::size_t names) {
  std::vector<std::uint64_t> all;
  std::size_t total = 0;
  for (const auto& list : pairs) total += list.size();
  all.reserve(total);
  for (auto& list : pairs) {
    all.insert(all.end(), list.begin(), list.end());
    std::vector<std::uint64_t>().swap(list);
  }
  // Isolated for the reason sharded_for_each is.
  tbb::this_task_arena::isolate([&] { tbb::parallel_sort(all.begin(), all.end()); });
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<std::uint32_t> counts(names, 0);
  for (std::uint64_t pair : all) ++counts[pair >> 32];
  return counts;
}

bool sharded_edge_steps(EdgeMap& out, EdgeChargeCheckpoint& checkpoint, std::size_t first_step, std::size_t n,
                        const std::function<bool(std::size_t begin, std::size_t end, EdgeMap& edges)>& shard) {
  if (n == 0) return true;
  const std::size_t interval = std::max<std::size_t>(1, checkpoint.interval());
  // Chunks end where the one loop would poll: the first one runs up to the
  // first step that is a multiple of the interval, the others are whole.
  const std::size_t misalign = first_step % interval;
  const std::size_t head = misalign == 0 ? std::min(n, interval) : std::min(n, interval - misalign);
  const std::size_t count = 1 + (n - head + interval - 1) / interval;
  auto chunk_begin = [&](std::size_t k) { return k == 0 ? 0 : head + (k - 1) * interval; };
  auto chunk_end = [&](std::size_t k) { return k == 0 ? head : std::min(n, head + k * interval); };
  if (!checkpoint.go_on(first_step, out)) return false;
  GovernorHandle governor = current_governor();
  CancelFlag token = current_cancel_token();
  SnapshotHandle source = source_text();
  const std::uint64_t timeout = run_timeout_secs();
  const FragmentNumbering* numbering = out.numbering();
  std::vector<EdgeMap> maps(count);
  std::vector<char> finished(count, 0);
  // Isolated: a thread waiting here must not pick up another run's task
  // while this run's state is installed on it.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t k = r.begin(); k != r.end(); ++k) {
        // A stopped run stays stopped: the merge would drop this chunk.
        if (governor && !poll_governor(*governor)) continue;
        // The scopes below reset the thread's edge charge; a task that runs
        // on the calling thread hands back what that thread had counted.
        const std::uint64_t saved_charge = builder_edge_charge();
        const std::uint64_t saved_timeout = run_timeout_secs();
        {
          CancelTokenScope token_scope(token);
          GovernorScope governor_scope(governor);
          CurrentSourceScope source_scope(source);
          FragmentNumberingScope numbering_scope(numbering);
          set_run_timeout_secs(timeout);
          EdgeMap edges;
          finished[k] = shard(chunk_begin(k), chunk_end(k), edges) ? 1 : 0;
          maps[k] = std::move(edges);
        }
        set_run_timeout_secs(saved_timeout);
        set_builder_edge_charge(saved_charge);
      }
    });
  });
  bool whole = true;
  out.merge_in_order(maps, [&](std::size_t k, std::size_t size) {
    const EdgeMap::MergeStep step = chunk_step(checkpoint, k, first_step + chunk_begin(k), size, finished[k] != 0);
    if (step != EdgeMap::MergeStep::kTake) whole = false;
    return step;
  });
  return whole;
}

void TwoWayLinks::flush() {
  if (current_ == SIZE_MAX) return;
  std::sort(offers_.begin(), offers_.end());
  std::vector<std::uint64_t>& kept = kept_[current_];
  for (std::uint64_t o : offers_) {
    if (kept.empty() || (kept.back() >> 8) != (o >> 8))
      kept.push_back(o);
    else if (weights_[o & 0xff] > weights_[kept.back() & 0xff])
      kept.back() = o;
  }
  kept.shrink_to_fit();
  offers_.clear();
  current_ = SIZE_MAX;
}

bool gather_two_way_links(EdgeMap& edges, EdgeChargeCheckpoint& checkpoint, std::span<const std::uint32_t> number,
                          std::span<const double> weights, double reverse_factor,
                          const std::function<void(std::size_t begin, std::size_t end, TwoWayLinks& links)>& link) {
  if (weights.size() > 256) throw std::logic_error("gather_two_way_links: more than 256 weight codes");
  const std::size_t n = number.size();
  if (!checkpoint.go_on(0, edges)) return false;
  if (n == 0) return true;
  const std::size_t interval = std::max<std::size_t>(1, checkpoint.interval());
  const std::size_t chunks = (n + interval - 1) / interval;
  std::vector<double> reverse_weights(weights.size());
  for (std::size_t c = 0; c < weights.size(); ++c) reverse_weights[c] = weights[c] * reverse_factor;
  auto offer_of = [](std::uint32_t target, std::uint32_t code) { return (std::uint64_t{target} << 8) | code; };
  auto offer_target = [](std::uint64_t offer) { return static_cast<std::uint32_t>(offer >> 8); };
  auto offer_code = [](std::uint64_t offer) { return static_cast<std::uint32_t>(offer & 0xff); };

  // Positions sharing a number stand for one fragment: the first of them is
  // its head, the others are chained to it.
  std::vector<std::uint32_t> head(n), same_next(n, UINT32_MAX);
  std::vector<std::uint32_t> head_of_number(*std::max_element(number.begin(), number.end()) + std::size_t{1},
                                            UINT32_MAX);
  {
    std::vector<std::uint32_t> last_of_head(n, UINT32_MAX);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t& h = head_of_number[number[i]];
      if (h == UINT32_MAX) h = static_cast<std::uint32_t>(i);
      head[i] = h;
      if (h != i) {
        std::uint32_t& last = last_of_head[h];
        same_next[last == UINT32_MAX ? h : last] = static_cast<std::uint32_t>(i);
        last = static_cast<std::uint32_t>(i);
      }
    }
  }
  // The pairs held before the loop, by the head of their source.
  const EdgeMap::Entries held = edges.release_entries();
  std::vector<std::uint32_t> held_begin(n + 1, 0), held_order(held.size());
  {
    auto head_of = [&](std::uint32_t k) {
      if (k >= head_of_number.size() || head_of_number[k] == UINT32_MAX)
        throw std::logic_error("gather_two_way_links: a pair held before the loop is not between its fragments");
      return head_of_number[k];
    };
    for (const EdgeMap::Entry& e : held) {
      (void)head_of(e.target);
      ++held_begin[head_of(e.source) + 1];
    }
    for (std::size_t h = 0; h < n; ++h) held_begin[h + 1] += held_begin[h];
    std::vector<std::uint32_t> next(held_begin.begin(), held_begin.end() - 1);
    for (std::size_t k = 0; k < held.size(); ++k) held_order[next[head_of(held[k].source)]++] = static_cast<std::uint32_t>(k);
  }

  // Each position's links, one per target, the heaviest, in chunks on the
  // pool. A chunk skipped once the run stopped stays unfinished: the count
  // below takes the chunks up to it, as one loop would have ended there.
  std::vector<std::vector<std::uint64_t>> offers(n);
  std::vector<char> finished(chunks, 0);
  (void)sharded_for_each(chunks, 1, [&](std::size_t k) {
    TwoWayLinks links(number, head, weights, offers);
    link(k * interval, std::min(n, (k + 1) * interval), links);
    links.flush();
    finished[k] = 1;
  });

  // The links turned round, by the head of their target: the linking
  // position and the code.
  std::vector<std::uint32_t> reverse_begin;
  std::vector<std::uint64_t> reverse;
  {
    // A target's links come by linking position, as one pass gives them.
    std::vector<std::size_t> offers_before(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) offers_before[i + 1] = offers_before[i] + offers[i].size();
    const std::size_t total = offers_before[n];
    if (total > std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("gather_two_way_links: more links than a row offset holds");
    BlockedBuckets by_target(std::span<const std::size_t>(offers_before), n);
    by_target.count([&](std::size_t first, std::size_t last, std::uint32_t* count) {
      for (std::size_t i = first; i < last; ++i)
        for (std::uint64_t o : offers[i]) ++count[offer_target(o)];
    });
    reverse_begin = by_target.offsets();
    reverse.resize(total);
    by_target.place([&](std::size_t first, std::size_t last, std::uint32_t* next) {
      for (std::size_t i = first; i < last; ++i)
        for (std::uint64_t o : offers[i])
          reverse[next[offer_target(o)]++] = offer_of(static_cast<std::uint32_t>(i), offer_code(o));
    });
  }

  // Each source's pairs from the pairs held and the links of positions
  // before `limit`: the largest weight, and the step that offered the pair
  // first (0 for a pair held, k + 1 for chunk k). Counted first, then
  // written where the counts put them, both on the pool.
  struct Candidate {
    std::uint32_t target;
    std::uint32_t step;
    double weight;
  };
  std::vector<std::uint32_t> pair_count(n + 1, 0);
  std::vector<std::uint64_t> added(chunks + 1, 0);
  EdgeMap::Entries entries;
  // A source's targets are merged as they come, through a table by target
  // number of each thread's own: no sort, and the order of first
  // appearance, fixed by the lists read, is the pairs' order.
  tbb::enumerable_thread_specific<std::vector<std::uint32_t>> marks(
      [&] { return std::vector<std::uint32_t>(head_of_number.size(), UINT32_MAX); });
  auto gather = [&](std::size_t limit, bool write) {
    // Isolated for the reason sharded_for_each is.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 64), [&](const tbb::blocked_range<std::size_t>& range) {
        std::vector<std::uint32_t>& mark = marks.local();
        std::vector<Candidate> pairs;
        // Counted here and added once: the steps are few, and every task
        // counting into them directly would fight over them.
        std::vector<std::uint64_t> local_added(write ? 0 : chunks + 1, 0);
        auto take = [&](std::uint32_t target, std::uint32_t step, double weight) {
          std::uint32_t& m = mark[target];
          if (m == UINT32_MAX) {
            m = static_cast<std::uint32_t>(pairs.size());
            pairs.push_back({target, step, weight});
            return;
          }
          Candidate& c = pairs[m];
          c.weight = std::max(c.weight, weight);
          c.step = std::min(c.step, step);
        };
        for (std::size_t h = range.begin(); h != range.end(); ++h) {
          if (head[h] != h) continue;
          pairs.clear();
          for (std::uint32_t k = held_begin[h]; k < held_begin[h + 1]; ++k)
            take(held[held_order[k]].target, 0, held[held_order[k]].weight);
          for (std::uint32_t p = static_cast<std::uint32_t>(h); p != UINT32_MAX; p = same_next[p]) {
            if (p >= limit) break;
            const auto step = static_cast<std::uint32_t>(p / interval + 1);
            for (std::uint64_t o : offers[p]) take(number[offer_target(o)], step, weights[offer_code(o)]);
          }
          for (std::uint32_t r = reverse_begin[h]; r < reverse_begin[h + 1]; ++r) {
            const std::uint32_t p = offer_target(reverse[r]);
            const double w = reverse_weights[offer_code(reverse[r])];
            if (p >= limit || !(w > 0.0)) continue;
            take(number[p], static_cast<std::uint32_t>(p / interval + 1), w);
          }
          EdgeMap::Entry* out = write ? entries.data() + pair_count[h] : nullptr;
          for (const Candidate& c : pairs) {
            mark[c.target] = UINT32_MAX;
            if (write)
              *out++ = EdgeMap::Entry{number[h], c.target, c.weight};
            else
              ++local_added[c.step];
          }
          if (!write) pair_count[h + 1] = static_cast<std::uint32_t>(pairs.size());
        }
        for (std::size_t k = 0; k < local_added.size(); ++k)
          if (local_added[k] != 0)
            std::atomic_ref<std::uint64_t>(added[k]).fetch_add(local_added[k], std::memory_order_relaxed);
      });
    });
    if (!write) {
      for (std::size_t h = 0; h < n; ++h) pair_count[h + 1] += pair_count[h];
      entries.resize(pair_count[n]);
    }
  };
  gather(n, false);

  // The chunks taken: up to the first one past which the governor says stop,
  // or the first one left undone.
  std::size_t taken = 0;
  bool whole = true;
  {
    std::uint64_t size = added[0];
    for (std::size_t k = 0; k < chunks; ++k) {
      const EdgeMap::MergeStep step = chunk_step(checkpoint, k, k * interval, size, finished[k] != 0);
      if (step != EdgeMap::MergeStep::kStop) taken = k + 1;
      if (step != EdgeMap::MergeStep::kTake) {
        whole = false;
        break;
      }
      size += added[k + 1];
    }
  }
  if (taken < chunks) {
    std::fill(pair_count.begin(), pair_count.end(), 0);
    std::fill(added.begin(), added.end(), 0);
    gather(taken * interval, false);
  }
  gather(taken * interval, true);
  edges.assign_distinct(std::move(entries));
  return whole;
}

bool GroupLinks::well_formed() const {
  std::uint32_t numbers = 0;
  for (const std::vector<std::uint32_t>& group : groups)
    for (const std::uint32_t k : group) numbers = std::max(numbers, k + 1);
  return group_membership(*this, numbers).has_value();
}

std::size_t BuilderPairs::size() const {
  if (linked.empty()) return map.size();
  const std::optional<GroupMembership> m = group_membership(linked, group_link_numbers(linked, map));
  if (!m) throw std::logic_error("BuilderPairs::size: the group links are not well formed");
  // Each group's distinct target groups, however often linked.
  std::vector<std::vector<std::uint32_t>> to_of(linked.groups.size());
  for (const GroupLinks::Link& l : linked.links) to_of[l.from].push_back(l.to);
  std::uint64_t pairs = 0;
  for (std::size_t g = 0; g < to_of.size(); ++g) {
    std::vector<std::uint32_t>& to = to_of[g];
    std::sort(to.begin(), to.end());
    to.erase(std::unique(to.begin(), to.end()), to.end());
    std::uint64_t targets = 0;
    for (const std::uint32_t h : to) targets += m->distinct[h];
    pairs += m->distinct[g] * targets;
  }
  for (const EdgeMap::Entry& e : map) {
    const std::uint32_t g = m->group_of[e.source], h = m->group_of[e.target];
    if (g == kNoGroup || h == kNoGroup || !std::binary_search(to_of[g].begin(), to_of[g].end(), h)) ++pairs;
  }
  return static_cast<std::size_t>(pairs);
}

void BuilderPairs::expand() {
  if (linked.empty()) {
    linked = {};
    return;
  }
  const GroupLinks links = std::exchange(linked, {});
  const std::uint32_t numbers = group_link_numbers(links, map);
  EdgeMap::Entries held = map.release_entries();
  // Each number's groups, each group's links, and the pairs held, by
  // their source, all in their own order.
  std::vector<std::uint32_t> member_group, member_number;
  for (std::uint32_t g = 0; g < links.groups.size(); ++g)
    for (const std::uint32_t k : links.groups[g]) {
      member_group.push_back(g);
      member_number.push_back(k);
    }
  const GroupLinkLists members = group_link_lists(numbers, member_number.size(), [&](std::size_t i) { return member_number[i]; });
  const GroupLinkLists out_links =
      group_link_lists(links.groups.size(), links.links.size(), [&](std::size_t i) {
        return links.links[i].from < links.groups.size() ? links.links[i].from : kNoGroup;
      });
  const GroupLinkLists held_of = group_link_lists(numbers, held.size(), [&](std::size_t i) { return held[i].source; });
  std::vector<std::uint32_t> sources;
  for (std::uint32_t k = 0; k < numbers; ++k)
    if (members.begin[k + 1] != members.begin[k] || held_of.begin[k + 1] != held_of.begin[k]) sources.push_back(k);

  // Each source's pairs are gathered at once through a table by target
  // number instead of offered one by one; the sources' lists are made side
  // by side and joined in source order, so the map is the same on any
  // number of threads.
  std::vector<EdgeMap::Entries> lists(sources.size());
  tbb::enumerable_thread_specific<std::vector<std::uint32_t>> marks(
      [&] { return std::vector<std::uint32_t>(numbers, UINT32_MAX); });
  const bool whole = sharded_for_each(sources.size(), 16, [&](std::size_t k) {
    std::vector<std::uint32_t>& mark = marks.local();
    const std::uint32_t source = sources[k];
    EdgeMap::Entries& out = lists[k];
    auto take = [&](std::uint32_t target, double weight) {
      std::uint32_t& at = mark[target];
      if (at == UINT32_MAX) {
        at = static_cast<std::uint32_t>(out.size());
        out.push_back({source, target, weight});
      } else if (weight > out[at].weight) {
        out[at].weight = weight;
      }
    };
    for (std::uint32_t h = held_of.begin[source]; h < held_of.begin[source + 1]; ++h)
      take(held[held_of.items[h]].target, held[held_of.items[h]].weight);
    std::uint32_t last_group = kNoGroup;
    for (std::uint32_t m = members.begin[source]; m < members.begin[source + 1]; ++m) {
      const std::uint32_t g = member_group[members.items[m]];
      if (g == last_group) continue;  // a number listed twice in its group
      last_group = g;
      for (std::uint32_t l = out_links.begin[g]; l < out_links.begin[g + 1]; ++l) {
        const GroupLinks::Link& link = links.links[out_links.items[l]];
        if (!(link.weight > 0.0) || link.to >= links.groups.size()) continue;
        for (const std::uint32_t t : links.groups[link.to])
          if (t != source) take(t, link.weight);
      }
    }
    for (const EdgeMap::Entry& e : out) mark[e.target] = UINT32_MAX;
  });
  if (!whole) {
    map.assign_distinct(std::move(held));
    return;
  }
  std::vector<std::size_t> at(lists.size() + 1, 0);
  for (std::size_t k = 0; k < lists.size(); ++k) at[k + 1] = at[k] + lists[k].size();
  EdgeMap::Entries entries(at.back());
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, lists.size(), 64), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t k = r.begin(); k != r.end(); ++k) {
        std::copy(lists[k].begin(), lists[k].end(), entries.begin() + static_cast<std::ptrdiff_t>(at[k]));
        EdgeMap::Entries().swap(lists[k]);
      }
    });
  });
  map.assign_distinct(std::move(entries));
}

}  // namespace vornask
