#include "lib/client/connection_source.hpp"

#include "lib/base/loop_caches.hpp"
#include "lib/client/dial.hpp"
#include "lib/client/pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace routegate::client {

namespace {

// How many turns of the loop an exchange waits before it dials. Under load a turn is the time
// the loop takes to handle what was ready together; waiting four of them (measured with 64
// clients on two loops), nine exchanges in ten find a connection without dialling, against three
// in ten without the wait. An otherwise quiet loop goes through them in a few microseconds.
constexpr int kTurns = 4;

net::execution_context& loopOf(const net::any_io_executor& exec) {
  return net::query(exec, net::execution::context);
}

net::execution_context& loopOf(UpstreamConnection& conn) {
  return loopOf(conn.socket().get_executor());
}

// An exchange waiting for a connection another exchange of its loop gives back.
struct Waiter {
  std::string_view key;
  std::unique_ptr<UpstreamConnection> conn;
  bool listed = false;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

// The exchanges of one loop still waiting, oldest first. A waiter lives in its exchange's frame
// and leaves the list when it is given a connection or its wait ends, also when the loop drops
// the frame at shutdown (services outlive the frames their loop destroys). Only waiters without
// a connection are listed, so the search ends at the first of the key's.
class Waiters final : public net::execution_context::service {
public:
  static inline net::execution_context::id id;
  explicit Waiters(net::execution_context& ctx) : service(ctx) {}

  void enlist(Waiter& w) {
    w.prev = tail_;
    w.next = nullptr;
    (tail_ ? tail_->next : head_) = &w;
    tail_ = &w;
    w.listed = true;
  }
  void delist(Waiter& w) {
    if (!w.listed) return;
    (w.prev ? w.prev->next : head_) = w.next;
    (w.next ? w.next->prev : tail_) = w.prev;
    w.prev = w.next = nullptr;
    w.listed = false;
  }
  // The loop gave the pool a connection once: it has a PoolMembership.
  bool gaveBack = false;

  Waiter* find(std::string_view key) const {
    for (Waiter* w = head_; w; w = w->next)
      if (w->key == key) return w;
    return nullptr;
  }

private:
  void shutdown() override {}
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// A loop that has given connections to the pool, and tells the pool when it goes away. Made when
// the loop gives back its first connection: its sockets exist by then, so the reactor shuts down
// after this service.
class PoolMembership final : public net::execution_context::service {
public:
  static inline net::execution_context::id id;
  explicit PoolMembership(net::execution_context& ctx) : service(ctx) {}
  bool closed() const { return closed_; }

private:
  void shutdown() override {
    closed_ = true;
    Pool::process().loopGone(&context());
  }

  std::atomic<bool> closed_ = false;
};

// A pooled connection for `key` usable on the loop of `exec`, or null.
std::unique_ptr<UpstreamConnection> fromPool(std::string_view key,
                                             const net::any_io_executor& exec) {
  auto& ctx = loopOf(exec);
  // A loop that never gave one back has no connection of its own: take the newest.
  const void* mine = LoopCaches::on<Waiters>(ctx).gaveBack ? &ctx : nullptr;
  while (auto idle = Pool::process().take(key, mine)) {
    // The pool holds only what giveBack() gave it.
    std::unique_ptr<UpstreamConnection> conn(static_cast<UpstreamConnection*>(idle.release()));
    if (conn->loop() || conn->adopt(exec)) return conn;
  }
  return nullptr;
}

// Waits a few turns of the loop of `exec` for a connection to `key` that another exchange of the
// loop finishes with; null when none came.
Task<std::unique_ptr<UpstreamConnection>> handedOver(std::string_view key,
                                                     const net::any_io_executor& exec) {
  auto& waiters = LoopCaches::on<Waiters>(loopOf(exec));
  Waiter w{key, nullptr};
  waiters.enlist(w);
  struct Leave {
    Waiters& list;
    Waiter& w;
    ~Leave() { list.delist(w); }
  } leave{waiters, w};
  // Each post waits behind everything the loop has ready, and a poll for what is ready next.
  for (int turn = 0; turn < kTurns && !w.conn; ++turn)
    co_await net::post(exec, net::use_awaitable);
  // The answer before it may have been followed by the server's close.
  if (w.conn && !w.conn->lookQuiet()) w.conn.reset();
  co_return std::move(w.conn);
}

// Gives `conn` to an exchange of its loop waiting for `key`, oldest first; false (and `conn`
// left) when none waits.
bool handOver(std::string_view key, std::unique_ptr<UpstreamConnection>& conn) {
  net::execution_context& ctx = loopOf(*conn);
  auto& waiters = LoopCaches::on<Waiters>(ctx);
  Waiter* w = waiters.find(key);
  if (!w) return false;
  w->conn = std::move(conn);
  waiters.delist(*w);
  return true;
}

} // namespace

Task<Cause> connectTo(Wire& w, const Target& t, bool reuse) {
  if (reuse) {
    const net::any_io_executor& exec = w.x->executor();
    w.conn = fromPool(t.poolKey, exec);
    if (!w.conn) w.conn = co_await handedOver(t.poolKey, exec);
    if (w.conn) {
      w.reused = true;
      co_return Cause{};
    }
  }
  co_return co_await dial(w, t);
}

void giveBack(std::string_view key, std::unique_ptr<UpstreamConnection> conn) {
  net::execution_context& ctx = loopOf(*conn);
  Waiters& waiters = LoopCaches::on<Waiters>(ctx);
  if (!waiters.gaveBack) {
    // Made now, after the loop's sockets and so its reactor: it shuts down before the reactor.
    net::use_service<PoolMembership>(ctx);
    waiters.gaveBack = true;
  }
  if (LoopCaches::on<PoolMembership>(ctx).closed()) return;
  if (handOver(key, conn)) return;
  Pool::process().put(key, std::move(conn));
}

} // namespace routegate::client
