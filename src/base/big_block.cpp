#include "base/big_block.hpp"

#include <sys/mman.h>

namespace vornask::detail {

void* map_big_block(std::size_t bytes) {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void unmap_big_block(void* block, std::size_t bytes) noexcept { ::munmap(block, bytes); }

}  // namespace vornask::detail
