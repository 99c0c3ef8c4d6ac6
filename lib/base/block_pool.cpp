#include "lib/base/block_pool.hpp"

#include <vector>

namespace routegate {
namespace {

// Enough spare blocks for bursts of requests; beyond that blocks go back to the allocator.
constexpr std::size_t maxSpare = 256;

struct FreeList {
  std::size_t spare = maxSpare;
  std::vector<char*> blocks;
  ~FreeList() {
    for (char* p : blocks) delete[] p;
  }
};

struct Pools {
  FreeList answer;
  FreeList read;
  FreeList file{16, {}};
  bool alive = true;
  ~Pools() { alive = false; }
};

thread_local Pools pools;

FreeList* listFor(std::size_t size) {
  if (!pools.alive) return nullptr;
  if (size == answerBufferSize) return &pools.answer;
  if (size == readBlockSize) return &pools.read;
  if (size == copyBlockSize) return &pools.file;
  return nullptr;
}

} // namespace

void BlockFree::operator()(char* p) const {
  if (!p) return;
  FreeList* list = listFor(size);
  if (list && list->blocks.size() < list->spare) {
    list->blocks.push_back(p);
    return;
  }
  delete[] p;
}

Block takeBlock(std::size_t size) {
  FreeList* list = listFor(size);
  if (list && !list->blocks.empty()) {
    char* p = list->blocks.back();
    list->blocks.pop_back();
    return Block(p, BlockFree{size});
  }
  return Block(new char[size], BlockFree{size});
}

} // namespace routegate
