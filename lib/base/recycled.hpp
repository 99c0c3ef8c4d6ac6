#pragma once
// A base for objects made and dropped once per exchange (an answer body, the wire of an engine
// connection, an exchange's control): their memory comes from the blocks that the running
// loop's thread recycles (Asio's per-thread cache, which also serves coroutine frames) when
// they fit one (1,020 bytes); elsewhere, and when larger, from the heap.
#include <boost/asio/recycling_allocator.hpp>

#include <cstddef>

namespace routegate {

struct Recycled {
  static void* operator new(std::size_t n) {
    return boost::asio::recycling_allocator<char>().allocate(n);
  }
  static void operator delete(void* p, std::size_t n) {
    boost::asio::recycling_allocator<char>().deallocate(static_cast<char*>(p), n);
  }
};

} // namespace routegate
