#include "base/big_block.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <numeric>

namespace vornask {
namespace {

bool mapped_now(const void* p) {
  // msync fails with ENOMEM on an address no mapping covers.
  void* page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{4095});
  return ::msync(page, 4096, MS_ASYNC) == 0 || errno != ENOMEM;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(BigBlockAllocator, LargeArraysBypassMallocAndGoBackToTheKernel) {
  const std::size_t glibc_mapped = ::mallinfo2().hblkhd;
  const void* block = nullptr;
  {
    BigVector<std::uint64_t> v(std::size_t{4} << 20 >> 3);  // 4 MiB
    block = v.data();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 4096, 0u);
    EXPECT_EQ(::mallinfo2().hblkhd, glibc_mapped);  // not one of malloc's mapped chunks
    v.back() = 7;
    EXPECT_TRUE(mapped_now(block));
  }
  EXPECT_FALSE(mapped_now(block));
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
