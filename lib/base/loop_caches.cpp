#include "lib/base/loop_caches.hpp"

#include <atomic>
#include <cstdlib>

namespace routegate {
namespace {

// Which loop serves this thread: one pointer, set only by the loop's runner.
thread_local LoopCaches* running = nullptr;

} // namespace

// A loop destroyed while this thread still counts it as running is not found any more.
LoopCaches::~LoopCaches() {
  if (running == this) running = nullptr;
}

LoopCaches& LoopCaches::of(boost::asio::io_context& ctx) {
  return boost::asio::use_service<LoopCaches>(ctx);
}

LoopCaches* LoopCaches::current() { return running; }

std::size_t LoopCaches::newSlot() {
  static std::atomic<std::size_t> next = 0;
  std::size_t slot = next++;
  if (slot >= kSlots) std::abort(); // once per kind of cache, at its first use
  return slot;
}

LoopCaches::Enter::Enter(boost::asio::io_context& ctx) : previous_(running) {
  running = &LoopCaches::of(ctx);
}

LoopCaches::Enter::~Enter() { running = previous_; }

} // namespace routegate
