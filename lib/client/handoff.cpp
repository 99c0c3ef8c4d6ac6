#include "lib/client/handoff.hpp"

#include "lib/base/peer_peek.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace routegate::client {

namespace {

// How many turns of the loop an exchange waits before it dials. Under load a turn is the time
// the loop takes to handle what was ready together; waiting four of them (measured with 64
// clients on two loops), nine exchanges in ten find a connection without dialling, against three
// in ten without the wait. An otherwise quiet loop goes through them in a few microseconds.
constexpr int kTurns = 4;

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

net::execution_context& loopOf(UpstreamConnection& conn) {
  return net::query(conn.socket().get_executor(), net::execution::context);
}

} // namespace

bool handOver(std::string_view key, std::unique_ptr<UpstreamConnection>& conn) {
  net::execution_context& ctx = loopOf(*conn);
  if (!net::has_service<Waiters>(ctx)) return false;
  auto& waiters = net::use_service<Waiters>(ctx);
  Waiter* w = waiters.find(key);
  if (!w) return false;
  w->conn = std::move(conn);
  waiters.delist(*w);
  return true;
}

Task<std::unique_ptr<UpstreamConnection>> awaitHandOver(std::string_view key,
                                                        const net::any_io_executor& exec) {
  auto& waiters = net::use_service<Waiters>(net::query(exec, net::execution::context));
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
  if (w.conn && peekPeer(w.conn->fd()) != PeerState::quiet) w.conn.reset();
  co_return std::move(w.conn);
}

} // namespace routegate::client
