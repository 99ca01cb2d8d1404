// A counting sort of items held in rows into buckets, on the pool: a graph's
// links turned round, by the node they point at.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vornask {

// Turns cursor[b * buckets + t], block b's count of items into bucket t,
// into where block b's first item into t goes: buckets in order, and within
// a bucket the blocks in order. Gives each bucket's first place and, last,
// the number of items.
template <class Count>
std::vector<Count> blocked_bucket_offsets(std::span<Count> cursor, std::size_t blocks, std::size_t buckets) {
  std::vector<Count> begin(buckets + 1, 0);
  Count at = 0;
  for (std::size_t t = 0; t < buckets; ++t) {
    begin[t] = at;
    for (std::size_t b = 0; b < blocks; ++b) {
      const Count count = cursor[b * buckets + t];
      cursor[b * buckets + t] = at;
      at += count;
    }
  }
  begin[buckets] = at;
  return begin;
}

// Row r holds the items [row_begin[r], row_begin[r + 1]), at most 2^32 - 1
// in all, each going to one of `buckets` buckets. The rows are dealt out by
// blocks of consecutive rows, about the same number of items each, and a
// block counts into and then places from cursors of its own: one set of
// cursors on the pool would have threads bumping the same counters for a
// popular bucket. A block's items go into a bucket after those of the blocks
// before it, so a bucket holds its items in row order, as one pass over the
// rows gives them, whatever the number of threads.
//
// count(body) runs body(first, last, cursor) once a block, which adds one to
// cursor[bucket] for each item of the rows [first, last); offsets() turns the
// counts into where each block's items go and gives each bucket's first
// place (buckets + 1 of them); place(body) runs body(first, last, cursor)
// again, which puts each item at cursor[bucket]++ in the rows' order.
class BlockedBuckets {
 public:
  template <class Offset>
  BlockedBuckets(std::span<const Offset> row_begin, std::size_t buckets) : buckets_(buckets) {
    const std::size_t rows = row_begin.size() - 1;
    const std::size_t total = static_cast<std::size_t>(row_begin[rows]);
    const std::size_t blocks = std::clamp<std::size_t>(
        std::min<std::size_t>(total / (1u << 15), static_cast<std::size_t>(tbb::this_task_arena::max_concurrency())),
        1, 8);
    first_.assign(blocks + 1, rows);
    for (std::size_t b = 0; b < blocks; ++b)
      first_[b] = static_cast<std::size_t>(
          std::lower_bound(row_begin.begin(), row_begin.end() - 1, static_cast<Offset>(total * b / blocks)) -
          row_begin.begin());
    cursor_.assign(blocks * buckets, 0);
  }

  template <class Body>
  void count(const Body& body) {
    for_each_block(body);
  }

  std::vector<std::uint32_t> offsets() {
    return blocked_bucket_offsets(std::span<std::uint32_t>(cursor_), first_.size() - 1, buckets_);
  }

  template <class Body>
  void place(const Body& body) {
    for_each_block(body);
  }

 private:
  // Isolated: a thread waiting for the blocks must not pick up another run's
  // task while this run's state is installed on it.
  template <class Body>
  void for_each_block(const Body& body) {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, first_.size() - 1, 1),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t b = r.begin(); b != r.end(); ++b)
                            body(first_[b], first_[b + 1], cursor_.data() + b * buckets_);
                        });
    });
  }

  std::size_t buckets_;
  std::vector<std::size_t> first_;      // by block: its first row; then the number of rows
  std::vector<std::uint32_t> cursor_;  // [b * buckets + t]: block b's items into t, then where its next goes
};

}  // namespace vornask
