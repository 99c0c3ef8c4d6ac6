#pragma once
// The read buffer of one connection: a pooled block while requests are small, a bigger one
// (up to a maximum) for a large header block, and nothing at all while the connection is idle.
#include "lib/base/block_pool.hpp"

#include <cstddef>
#include <span>
#include <string_view>

namespace routegate::http {

class InputBuffer {
public:
  explicit InputBuffer(std::size_t maxSize) : max_(maxSize) {}

  std::string_view data() const { return {block_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  std::size_t size() const { return end_ - begin_; }
  void consume(std::size_t n);
  // Free space after the data, growing up to the maximum; empty when the buffer is full.
  std::span<char> prepare();
  void commit(std::size_t n) {
    end_ += n;
    filled_ = end_ == capacity_;
  }
  // The last read took all the room it was given: the socket may hold more, with no readiness
  // edge to come for it.
  bool filledByLastRead() const { return filled_; }
  // Gives the memory back when nothing is pending, and shrinks a grown buffer otherwise.
  void release();
  // Drops whatever is pending and gives the memory back: nothing one connection received may
  // reach the next one served with the same buffer.
  void clear();

private:
  Block block_{nullptr, BlockFree{0}};
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t max_;
  bool filled_ = false;
};

} // namespace routegate::http
