#include "base/big_block.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <numeric>
#include <vector>

namespace vornask {
namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizers' allocators own every block, so these tests only hold without them.
bool mapped_now(const void* p) {
  // msync fails with ENOMEM on an address no mapping covers.
  void* page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{4095});
  return ::msync(page, 4096, MS_ASYNC) == 0 || errno != ENOMEM;
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

BigVector<std::uint64_t> array_of(std::size_t bytes) { return BigVector<std::uint64_t>(bytes / 8, 1); }

TEST(BigBlockAllocator, LargeArraysBypassMalloc) {
  const std::size_t glibc_mapped = ::mallinfo2().hblkhd;
  BigVector<std::uint64_t> v = array_of(4 * kMiB);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % 4096, 0u);
  EXPECT_EQ(::mallinfo2().hblkhd, glibc_mapped);  // not one of malloc's mapped chunks
}

TEST(BigBlockAllocator, FreedBlocksServeArraysOfAboutTheirSizeUpToTheBound) {
  const void* block = nullptr;
  {
    auto v = array_of(4 * kMiB);
    block = v.data();
  }
  EXPECT_TRUE(mapped_now(block));  // kept for the next array
  {
    auto smaller = array_of(3 * kMiB);  // fits, wasting less than its own size
    EXPECT_EQ(smaller.data(), block);
    const std::size_t spare = detail::spare_big_block_bytes();
    BigVector<std::uint64_t>().swap(smaller);
    // Handed back whole, not as the three MiB the array asked for.
    EXPECT_EQ(detail::spare_big_block_bytes(), spare + 4 * kMiB);
  }
  {
    auto tiny = array_of(kMiB + 4096);  // would waste more than its size
    EXPECT_NE(tiny.data(), block);
  }

  // Freed all at once, more than the bound: what does not fit is unmapped.
  std::vector<const void*> blocks;
  {
    std::vector<BigVector<std::uint64_t>> many;
    for (int i = 0; i < 6; ++i) {
      many.push_back(array_of(5 * kMiB));
      blocks.push_back(many.back().data());
    }
  }
  EXPECT_LE(detail::spare_big_block_bytes(), detail::kSpareBigBlockBytes);
  std::size_t still_mapped = 0;
  for (const void* b : blocks) still_mapped += mapped_now(b) ? 1 : 0;
  EXPECT_LT(still_mapped, blocks.size());
}
#endif

TEST(BigBlockAllocator, GrowingAcrossTheThresholdKeepsEveryElement) {
  BigVector<std::uint32_t> v;
  const std::size_t n = (detail::kBigBlockBytes / sizeof(std::uint32_t)) * 3 + 5;
  for (std::uint32_t i = 0; i < n; ++i) v.push_back(i * 3u);
  ASSERT_EQ(v.size(), n);
  for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(v[i], i * 3u);
  v.resize(10);
  v.shrink_to_fit();  // back below the threshold: a heap block again
  EXPECT_EQ(std::accumulate(v.begin(), v.end(), 0u), 135u);
}

}  // namespace
}  // namespace vornask
