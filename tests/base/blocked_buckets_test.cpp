#include "base/blocked_buckets.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

namespace vornask {
namespace {

// Rows of (bucket, id) items, id the item's place in row order; buckets
// skewed so a few take most items, as hubs do in a graph.
struct BucketRows {
  std::vector<std::uint32_t> row_begin{0};
  std::vector<std::uint32_t> bucket, id;
};

BucketRows bucket_rows(std::size_t rows, std::size_t per_row, std::uint32_t buckets) {
  BucketRows r;
  std::uint64_t x = 12345;
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t len = (row * 7) % (2 * per_row + 1);
    for (std::size_t k = 0; k < len; ++k) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      const auto roll = static_cast<std::uint32_t>(x >> 33);
      r.bucket.push_back(roll % 4 == 0 ? roll % 3 : roll % buckets);
      r.id.push_back(static_cast<std::uint32_t>(r.id.size()));
    }
    r.row_begin.push_back(static_cast<std::uint32_t>(r.id.size()));
  }
  return r;
}

TEST(BlockedBuckets, PlacesEachBucketInRowOrderWhateverTheThreads) {
  // Few items make one block; many make several, which must still give
  // each bucket its items in row order, as one pass does.
  for (std::size_t rows : {0u, 1u, 40u, 6000u}) {
    const BucketRows in = bucket_rows(rows, 40, 97);
    std::vector<std::uint32_t> expected(in.id);
    std::stable_sort(expected.begin(), expected.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return in.bucket[a] < in.bucket[b]; });
    std::vector<std::uint32_t> expected_begin(98, 0);
    for (std::uint32_t b : in.bucket) ++expected_begin[b + 1];
    std::partial_sum(expected_begin.begin(), expected_begin.end(), expected_begin.begin());
    for (int threads : {1, 3, 8}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        BlockedBuckets buckets(std::span<const std::uint32_t>(in.row_begin), 97);
        buckets.count([&](std::size_t first, std::size_t last, std::uint32_t* count) {
          for (std::size_t i = in.row_begin[first]; i < in.row_begin[last]; ++i) ++count[in.bucket[i]];
        });
        const std::vector<std::uint32_t> begin = buckets.offsets();
        std::vector<std::uint32_t> placed(in.id.size());
        buckets.place([&](std::size_t first, std::size_t last, std::uint32_t* next) {
          for (std::size_t i = in.row_begin[first]; i < in.row_begin[last]; ++i) placed[next[in.bucket[i]]++] = in.id[i];
        });
        EXPECT_EQ(begin, expected_begin) << rows << " rows, " << threads << " threads";
        EXPECT_EQ(placed, expected) << rows << " rows, " << threads << " threads";
      });
    }
  }
}

}  // namespace
}  // namespace vornask
