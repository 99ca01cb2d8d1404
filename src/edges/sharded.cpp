#include "edges/sharded.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>

#include "git/git.hpp"
#include "git/source.hpp"
#include "run/resource.hpp"

namespace vornask {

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
    if (k > 0 && !checkpoint.go_on(first_step + chunk_begin(k), size)) {
      whole = false;
      return EdgeMap::MergeStep::kStop;
    }
    if (!finished[k]) {
      whole = false;
      return EdgeMap::MergeStep::kTakeLast;
    }
    return EdgeMap::MergeStep::kTake;
  });
  return whole;
}

}  // namespace vornask
