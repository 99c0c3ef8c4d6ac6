#pragma once
// Per-thread free lists of fixed-size blocks. Every connection runs on one thread for its whole
// life, so taking and returning a block is a pointer pop/push without a lock, and an idle
// connection holds no block at all.
#include <cstddef>
#include <memory>

namespace routegate {

inline constexpr std::size_t answerBufferSize = 2048;
inline constexpr std::size_t readBlockSize = 4096;
// File bodies that fit are copied through one of these into the answer's single send; relayed
// bodies pass through them too.
inline constexpr std::size_t copyBlockSize = 16384;

struct BlockFree {
  std::size_t size;
  void operator()(char* p) const;
};
using Block = std::unique_ptr<char[], BlockFree>;

// A block of `size` bytes (the three sizes above come from the pool; other sizes are plain
// allocations).
Block takeBlock(std::size_t size);

// An allocator of bytes for containers that grow (as a parser's input buffer): requests of the
// pooled sizes are served from the pool, others by the heap.
template <class T>
struct PoolAllocator {
  static_assert(sizeof(T) == 1, "for byte buffers");
  using value_type = T;
  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) {}
  T* allocate(std::size_t n) { return reinterpret_cast<T*>(takeBlock(n).release()); }
  void deallocate(T* p, std::size_t n) { BlockFree{n}(reinterpret_cast<char*>(p)); }
  friend bool operator==(PoolAllocator, PoolAllocator) { return true; }
};

} // namespace routegate
