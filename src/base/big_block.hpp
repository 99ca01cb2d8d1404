#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace vornask {

namespace detail {
// Arrays this large are mapped from the kernel.
inline constexpr std::size_t kBigBlockBytes = std::size_t{1} << 20;
// Freed blocks kept mapped for later arrays, at most this much in all.
inline constexpr std::size_t kSpareBigBlockBytes = std::size_t{16} << 20;
void* map_big_block(std::size_t bytes);
void unmap_big_block(void* block, std::size_t bytes) noexcept;
// What is kept mapped now.
std::size_t spare_big_block_bytes();
}  // namespace detail

// An allocator for the run's large transient arrays (edge lists, adjacency
// rows). Through malloc, freeing a block that glibc had mapped raises its
// mmap threshold to that block's size and its trim threshold to twice that,
// for the whole process and for good; from then on every arena a pool thread
// used keeps up to that much resident at its top between runs, which
// malloc_trim does not return. Mapping such blocks directly keeps glibc's
// thresholds where they were. Fresh pages are dear, though (each is faulted
// in and zeroed, and on a virtual machine the host may have to back it
// again), so freed blocks up to a fixed total stay mapped for the next run's
// arrays of about their size: the next run of a host that runs many times
// faults in little, and what stays resident between runs has a bound that
// does not grow with the threads. Sanitizer builds keep the plain
// allocator, so overruns of these arrays are still caught.
template <class T>
struct BigBlockAllocator {
  using value_type = T;

  BigBlockAllocator() noexcept = default;
  template <class U>
  BigBlockAllocator(const BigBlockAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    if (mapped(n)) return static_cast<T*>(detail::map_big_block(n * sizeof(T)));
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (mapped(n))
      detail::unmap_big_block(p, n * sizeof(T));
    else
      std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  bool operator==(const BigBlockAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static bool mapped(std::size_t n) noexcept {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)n;
    return false;
#else
    return alignof(T) <= alignof(std::max_align_t) && n * sizeof(T) >= detail::kBigBlockBytes;
#endif
  }
};

template <class T>
using BigVector = std::vector<T, BigBlockAllocator<T>>;

}  // namespace vornask
