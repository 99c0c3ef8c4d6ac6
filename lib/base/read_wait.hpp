#pragma once
// A wait for a descriptor to become readable, queued on the event loop's own reactor as the
// descriptor stands, at no system call.
//
// The reactor watches every descriptor it knows edge-triggered from the moment it joins. Asio's
// `async_wait` re-registers the descriptor each time (an `epoll_ctl`), and its reads try the
// descriptor first (a `recv` that fails with EAGAIN whenever the caller already knows nothing
// can be there yet, as right after sending a request). A ReadWait is queued as it is: the next
// edge completes it, and an edge that came while nothing waited completes it at once. So it is
// exact for a caller that waits only after draining the descriptor (a read that returned less
// than it asked for, or EAGAIN): whatever comes after that makes an edge.
//
// Cancelling or closing the descriptor (the socket's `cancel` and `close`, or
// `ReactorEntry::leave`) completes a pending wait with operation_aborted, as it does Asio's own
// operations. A wait holds one handler of up to `handlerRoom` bytes in place: waiting allocates
// nothing. Built on the reactor of Asio 1.81 (`epoll_reactor`, the one routegate runs on Linux).
#include "lib/base/task.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace routegate {

using Reactor = boost::asio::detail::reactor;
static_assert(std::is_same_v<Reactor, boost::asio::detail::epoll_reactor>,
              "ReadWait is built on the epoll reactor");

// A descriptor that joins the loop's reactor without an Asio I/O object (the idle set's epoll
// descriptor): what a ReadWait on it needs. It does not own the descriptor.
class ReactorEntry {
public:
  ReactorEntry() = default;
  ReactorEntry(const ReactorEntry&) = delete;
  ReactorEntry& operator=(const ReactorEntry&) = delete;
  ~ReactorEntry() { leave(false); }

  error_code join(net::io_context& ctx, int fd);
  // Out of the reactor; a pending wait completes with operation_aborted. `closing`: the
  // descriptor is closed right after, which takes it out of the kernel's set by itself.
  void leave(bool closing);

  bool joined() const { return reactor_ != nullptr; }
  Reactor& reactor() const { return *reactor_; }
  int fd() const { return fd_; }
  Reactor::per_descriptor_data& data() { return data_; }

private:
  Reactor* reactor_ = nullptr;
  int fd_ = -1;
  Reactor::per_descriptor_data data_ = nullptr;
};

// The reactor of the loop `exec` runs on (a lookup under the loop's service lock: keep it).
Reactor& reactorOf(const net::any_io_executor& exec);

class ReadWait : boost::asio::detail::reactor_op {
public:
  static constexpr std::size_t handlerRoom = 32;

  ReadWait();
  ReadWait(const ReadWait&) = delete;
  ReadWait& operator=(const ReadWait&) = delete;
  // A pending wait must have completed (or been abandoned with its loop) before.
  ~ReadWait() = default;

  bool pending() const { return pending_; }

  // For an owner that goes while its wait may still be queued (left or cancelled, its
  // completion not yet run): the wait then frees itself when it completes, without calling.
  static void orphan(std::unique_ptr<ReadWait> w);

  // Calls `handler(error_code)` on the loop's thread when `fd` may be readable.
  template <typename Handler> void start(ReactorEntry& entry, Handler&& handler) {
    hold(std::forward<Handler>(handler));
    begin(entry.reactor(), entry.fd(), entry.data());
  }
  // On an Asio socket of the loop whose reactor is `reactor` (`reactorOf`, looked up once).
  template <typename Handler>
  void start(Reactor& reactor, net::ip::tcp::socket& socket, Handler&& handler) {
    hold(std::forward<Handler>(handler));
    begin(reactor, socket.native_handle(), dataOf(socket));
  }

  // The same for a coroutine: `co_await w.async(reactor, socket, tok)`.
  template <typename Token>
  auto async(Reactor& reactor, net::ip::tcp::socket& socket, Token&& token) {
    return net::async_initiate<Token, void(error_code)>(
        [this, &reactor, &socket](auto handler) { start(reactor, socket, std::move(handler)); },
        token);
  }

private:
  template <typename Handler> void hold(Handler&& handler) {
    using H = std::decay_t<Handler>;
    static_assert(sizeof(H) <= handlerRoom && alignof(H) <= alignof(std::max_align_t),
                  "the handler does not fit the wait's room");
    ::new (static_cast<void*>(room_)) H(std::forward<Handler>(handler));
    call_ = [](void* p, bool run, const error_code& ec) {
      H* held = static_cast<H*>(p);
      H h(std::move(*held));
      held->~H();
      // The handler may end the wait's owner: nothing of it is touched from here.
      if (run) std::move(h)(ec);
    };
  }
  void begin(Reactor& reactor, int fd, Reactor::per_descriptor_data& data);
  static Reactor::per_descriptor_data& dataOf(net::ip::tcp::socket& socket);
  static status perform(reactor_op*);
  static void complete(void* owner, boost::asio::detail::scheduler_operation* base,
                       const error_code&, std::size_t);

  alignas(std::max_align_t) unsigned char room_[handlerRoom];
  void (*call_)(void*, bool, const error_code&) = nullptr;
  bool pending_ = false;
  bool orphaned_ = false;
};

} // namespace routegate
