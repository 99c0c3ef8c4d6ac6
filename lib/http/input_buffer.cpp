/*
 * Pending bytes sit in [begin_, end_) of one block: prepare makes room behind them and consume
 * eats from the front.
 */
#include "lib/http/input_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace routegate::http {

void InputBuffer::consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

std::span<char> InputBuffer::prepare() {
  if (!block_) {
    block_ = takeBlock(readBlockSize);
    capacity_ = readBlockSize;
    begin_ = end_ = 0;
  }
  // Sliding is tried before growing: with 1000 of 4096 bytes consumed, 3096 move down and no new
  // block is needed.
  if (end_ == capacity_ && begin_ > 0) {
    std::memmove(block_.get(), block_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Here begin_ is 0, so copying end_ bytes takes everything.
  if (end_ == capacity_ && capacity_ < max_) {
    std::size_t bigger = std::min(max_, capacity_ * 2);
    Block grown = takeBlock(bigger);
    std::memcpy(grown.get(), block_.get(), end_);
    block_ = std::move(grown);
    capacity_ = bigger;
  }
  return {block_.get() + end_, capacity_ - end_};
}

void InputBuffer::clear() {
  block_.reset();
  capacity_ = 0;
  begin_ = end_ = 0;
  filled_ = false;
}

void InputBuffer::release() {
  if (empty()) {
    // clear drops this flag, which must outlive the block.
    const bool filled = filled_;
    clear();
    filled_ = filled;
    return;
  }
  if (capacity_ > readBlockSize && size() <= readBlockSize) {
    Block small = takeBlock(readBlockSize);
    std::memcpy(small.get(), block_.get() + begin_, size());
    block_ = std::move(small);
    capacity_ = readBlockSize;
    // Before begin_ changes, since size() uses it.
    end_ = size();
    begin_ = 0;
  }
}

} // namespace routegate::http
