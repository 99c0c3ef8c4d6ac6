#pragma once
// Per-thread free lists of fixed-size blocks. Every connection runs on one thread for its whole
// life, so taking and returning a block is a pointer pop/push without a lock, and an idle
// connection holds no block at all.
#include <cstddef>
#include <memory>

namespace routegate::http {

inline constexpr std::size_t answerBufferSize = 2048;
inline constexpr std::size_t readBlockSize = 4096;
// File bodies that fit are copied through one of these into the answer's single send.
inline constexpr std::size_t fileBlockSize = 16384;

struct BlockFree {
  std::size_t size;
  void operator()(char* p) const;
};
using Block = std::unique_ptr<char[], BlockFree>;

// A block of `size` bytes (the three sizes above come from the pool; other sizes are plain
// allocations).
Block takeBlock(std::size_t size);

} // namespace routegate::http
