#pragma once
// Free lists of fixed-size blocks, one set per event loop (one of its caches, loop_caches.hpp).
// Every connection runs on one loop for its whole life, so taking and returning a block is a
// pointer pop/push without a lock, and an idle connection holds no block at all.
#include <boost/asio/execution_context.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace routegate {

inline constexpr std::size_t answerBufferSize = 2048;
inline constexpr std::size_t readBlockSize = 4096;
// File bodies that fit are copied through one of these into the answer's single send; relayed
// bodies pass through them too.
inline constexpr std::size_t copyBlockSize = 16384;

// The spare blocks of one loop.
class BlockPool final : public boost::asio::execution_context::service {
public:
  static inline boost::asio::execution_context::id id;

  explicit BlockPool(boost::asio::execution_context& ctx);
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();
  // A spare block of `size` bytes, or null.
  char* take(std::size_t size);
  // Keeps `p` (of `size` bytes) for later; false when it is not kept and must be freed.
  bool keep(char* p, std::size_t size);

private:
  void shutdown() override {}

  struct FreeList {
    std::size_t spare;
    std::vector<char*> blocks;
  };
  FreeList* listFor(std::size_t size);

  // Enough spare blocks for bursts of requests; beyond that blocks go back to the allocator.
  FreeList answer_{256, {}};
  FreeList read_{256, {}};
  FreeList copy_{16, {}};
};

struct BlockFree {
  std::size_t size;
  void operator()(char* p) const;
};
using Block = std::unique_ptr<char[], BlockFree>;

// A block of `size` bytes (the three sizes above come from the running loop's pool; other sizes,
// and any size off a loop, are plain allocations).
Block takeBlock(std::size_t size);

// An allocator of bytes for containers that grow (as a parser's input buffer): requests of the
// pooled sizes are served from the pool, others by the heap.
template <class T> struct PoolAllocator {
  static_assert(sizeof(T) == 1, "for byte buffers");
  using value_type = T;
  PoolAllocator() = default;
  template <class U> PoolAllocator(const PoolAllocator<U>&) {}
  T* allocate(std::size_t n) { return reinterpret_cast<T*>(takeBlock(n).release()); }
  void deallocate(T* p, std::size_t n) { BlockFree{n}(reinterpret_cast<char*>(p)); }
  friend bool operator==(PoolAllocator, PoolAllocator) { return true; }
};

// Text written into one of the running loop's answer-sized blocks (a request head, say) while
// it fits one; longer, it moves to the heap. `reserveBlock` gives it the block: the string's
// terminator takes the block's last byte.
using BlockText = std::basic_string<char, std::char_traits<char>, PoolAllocator<char>>;
inline void reserveBlock(BlockText& s) { s.reserve(answerBufferSize - 1); }

} // namespace routegate
