#include "lib/base/loop_caches.hpp"

namespace routegate {
namespace {

// Which loop's caches serve this thread: one pointer, set only by the loop's runner.
thread_local LoopCaches* running = nullptr;

} // namespace

LoopCaches& LoopCaches::of(boost::asio::io_context& ctx) {
  return boost::asio::use_service<LoopCaches>(ctx);
}

LoopCaches* LoopCaches::current() { return running; }

LoopCaches::Enter::Enter(boost::asio::io_context& ctx) : previous_(running) {
  running = &LoopCaches::of(ctx);
}

LoopCaches::Enter::~Enter() { running = previous_; }

} // namespace routegate
