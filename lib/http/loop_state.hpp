#pragma once
// What one event loop keeps for the connections it serves: the idle set, and the spare
// exchanges lent to connections while they read and serve. One io_context service, made before
// the loop serves and torn down with it; a connection looks it up once and keeps it.
#include "lib/http/exchange.hpp"
#include "lib/http/idle_set.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace routegate::http {

class LoopState final : public boost::asio::execution_context::service {
public:
  static inline boost::asio::execution_context::id id;

  // The state of `ctx`, made at first use.
  static LoopState& of(boost::asio::io_context& ctx);

  explicit LoopState(boost::asio::execution_context& ctx);

  IdleSet& idleSet() { return idle_; }
  // An exchange for one connection, empty.
  std::unique_ptr<Exchange> lend();
  // Takes an exchange back; it is emptied here, whichever way its connection went.
  void giveBack(std::unique_ptr<Exchange> exchange);

  std::size_t spareCount() const { return spare_.size(); }

  boost::asio::io_context& context() { return context_; }

  // The connections the loop holds, busy or idle; counted by the connections themselves.
  void connectionOpened() { connections_.fetch_add(1, std::memory_order_relaxed); }
  void connectionClosed() { connections_.fetch_sub(1, std::memory_order_relaxed); }
  int connections() const { return connections_.load(std::memory_order_relaxed); }

  // Requests answered on each path, counted as the answer begins: served inline where the
  // request arrived, or by the connection's coroutine. Written on the loop's thread only; read
  // from anywhere (tests).
  void answeredInline() { bump(inlineAnswers_); }
  void answeredByCoroutine() { bump(coroutineAnswers_); }
  std::uint64_t inlineAnswers() const { return inlineAnswers_.load(std::memory_order_relaxed); }
  std::uint64_t coroutineAnswers() const {
    return coroutineAnswers_.load(std::memory_order_relaxed);
  }
  // Why the inline path handed a connection to its coroutine.
  enum class HandOver { midHead, handler, sending, count };
  void handedOver(HandOver why) { bump(handOvers_[static_cast<int>(why)]); }
  std::uint64_t handOvers(HandOver why) const {
    return handOvers_[static_cast<int>(why)].load(std::memory_order_relaxed);
  }

  // From the balancer's thread: the next `count` connections of this loop that pause between
  // requests go to `to` (none for 0).
  void orderMove(LoopState* to, int count) {
    moveTo_.store(to, std::memory_order_relaxed);
    moveBudget_.store(count, std::memory_order_release);
  }
  // On the loop's thread, for a connection that pauses: where it is to go, or null.
  LoopState* takeMove() {
    int budget = moveBudget_.load(std::memory_order_relaxed);
    if (budget <= 0) return nullptr;
    if (!moveBudget_.compare_exchange_strong(budget, budget - 1, std::memory_order_acquire))
      return nullptr;
    LoopState* to = moveTo_.load(std::memory_order_relaxed);
    return to == this || down_ ? nullptr : to;
  }

private:
  void shutdown() override;
  // One writer: no locked instruction on the answer's way.
  static void bump(std::atomic<std::uint64_t>& n) {
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  boost::asio::io_context& context_;
  IdleSet idle_;
  std::vector<std::unique_ptr<Exchange>> spare_;
  bool down_ = false;
  std::atomic<int> connections_{0};
  std::atomic<LoopState*> moveTo_{nullptr};
  std::atomic<int> moveBudget_{0};
  std::atomic<std::uint64_t> inlineAnswers_{0};
  std::atomic<std::uint64_t> coroutineAnswers_{0};
  std::atomic<std::uint64_t> handOvers_[static_cast<int>(HandOver::count)]{};
};

} // namespace routegate::http
