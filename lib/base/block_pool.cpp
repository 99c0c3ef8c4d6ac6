#include "lib/base/block_pool.hpp"

#include "lib/base/loop_caches.hpp"

namespace routegate {

// The room is reserved once, so that giving a block back never allocates.
BlockPool::BlockPool(boost::asio::execution_context& ctx) : service(ctx) {
  for (FreeList* list : {&answer_, &read_, &copy_})
    list->blocks.reserve(list->spare);
}

BlockPool::~BlockPool() {
  for (FreeList* list : {&answer_, &read_, &copy_})
    for (char* p : list->blocks)
      delete[] p;
}

BlockPool::FreeList* BlockPool::listFor(std::size_t size) {
  if (size == answerBufferSize) return &answer_;
  if (size == readBlockSize) return &read_;
  if (size == copyBlockSize) return &copy_;
  return nullptr;
}

char* BlockPool::take(std::size_t size) {
  FreeList* list = listFor(size);
  if (!list || list->blocks.empty()) return nullptr;
  char* p = list->blocks.back();
  list->blocks.pop_back();
  return p;
}

bool BlockPool::keep(char* p, std::size_t size) {
  FreeList* list = listFor(size);
  if (!list || list->blocks.size() >= list->spare) return false;
  list->blocks.push_back(p);
  return true;
}

void BlockFree::operator()(char* p) const {
  if (!p) return;
  BlockPool* pool = LoopCaches::find<BlockPool>();
  if (pool && pool->keep(p, size)) return;
  delete[] p;
}

Block takeBlock(std::size_t size) {
  if (BlockPool* pool = LoopCaches::find<BlockPool>())
    if (char* p = pool->take(size)) return Block(p, BlockFree{size});
  return Block(new char[size], BlockFree{size});
}

} // namespace routegate
