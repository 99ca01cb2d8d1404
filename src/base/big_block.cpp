#include "base/big_block.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vornask::detail {

namespace {

constexpr std::size_t kPage = 4096;

std::size_t page_round(std::size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

// Freed blocks kept mapped, up to kSpareBigBlockBytes, for the next arrays
// that fit them; `length` knows every block handed out, since a reused block
// may be longer than what its array asked for.
struct BlockCache {
  std::mutex m;
  std::vector<std::pair<void*, std::size_t>> spare;
  std::size_t spare_bytes = 0;
  std::unordered_map<void*, std::size_t> length;
};

BlockCache& cache() {
  // Never destroyed: arrays may still be freed while the process exits.
  static BlockCache* const c = [] {
    auto* made = new BlockCache();
    // A child forked while another thread holds the lock gets it unlocked.
    ::pthread_atfork([] { cache().m.lock(); }, [] { cache().m.unlock(); }, [] { cache().m.unlock(); });
    return made;
  }();
  return *c;
}

}  // namespace

void* map_big_block(std::size_t bytes) {
  const std::size_t len = page_round(bytes);
  BlockCache& c = cache();
  {
    std::lock_guard lk(c.m);
    // The smallest spare block that holds the array without wasting more
    // than its own size.
    std::size_t best = c.spare.size();
    for (std::size_t i = 0; i < c.spare.size(); ++i) {
      const std::size_t have = c.spare[i].second;
      if (have >= len && have / 2 <= len && (best == c.spare.size() || have < c.spare[best].second)) best = i;
    }
    if (best != c.spare.size()) {
      const auto [block, have] = c.spare[best];
      c.spare[best] = c.spare.back();
      c.spare.pop_back();
      c.spare_bytes -= have;
      c.length.emplace(block, have);
      return block;
    }
  }
  void* block = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  try {
    std::lock_guard lk(c.m);
    c.length.emplace(block, len);
  } catch (...) {
    ::munmap(block, len);
    throw;
  }
  return block;
}

void unmap_big_block(void* block, std::size_t bytes) noexcept {
  std::size_t len = page_round(bytes);
  BlockCache& c = cache();
  {
    std::lock_guard lk(c.m);
    if (const auto it = c.length.find(block); it != c.length.end()) {
      len = it->second;
      c.length.erase(it);
    }
    if (c.spare_bytes + len <= kSpareBigBlockBytes) {
      try {
        c.spare.emplace_back(block, len);
        c.spare_bytes += len;
        return;
      } catch (...) {
        // No room to note it: handed back below.
      }
    }
  }
  ::munmap(block, len);
}

std::size_t spare_big_block_bytes() {
  BlockCache& c = cache();
  std::lock_guard lk(c.m);
  return c.spare_bytes;
}

}  // namespace vornask::detail
