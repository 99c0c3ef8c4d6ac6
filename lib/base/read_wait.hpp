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
// Cancelling or closing the descriptor (the socket's `cancel` and `close`) completes a pending
// wait with operation_aborted, as it does Asio's own operations. A wait holds one handler of up to
// `handlerRoom` bytes in place: waiting allocates nothing. Built on the reactor of Asio 1.81
// (`epoll_reactor`, the one routegate runs on Linux).
#include "lib/base/task.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace routegate {

using Reactor = boost::asio::detail::reactor;
static_assert(std::is_same_v<Reactor, boost::asio::detail::epoll_reactor>,
              "ReadWait is built on the epoll reactor");

// The reactor of the loop `exec` runs on (a lookup under the loop's service lock: keep it).
Reactor& reactorOf(const net::any_io_executor& exec);

namespace asio_access {
// Asio keeps a socket's reactor entry in its implementation, which `basic_socket` holds as a
// protected member: named through a derived class, the member pointer reaches it.
template <typename S> struct SocketAccess : S {
  static auto& implementation(S& s) { return (s.*(&SocketAccess::impl_)).get_implementation(); }
};
} // namespace asio_access

// The reactor's entry for an Asio socket of its loop.
template <typename S> Reactor::per_descriptor_data& reactorDataOf(S& socket) {
  return asio_access::SocketAccess<S>::implementation(socket).reactor_data_;
}

// The epoll events of the latest edge the reactor saw on the descriptor of `data` (0 before the
// first): what a wait completed by that edge learns beyond "readable".
std::uint32_t lastEvents(Reactor::per_descriptor_data data);

// Has the reactor report the peer's end of input (EPOLLRDHUP) on `fd` from now on, in every
// event of it, with the registration it keeps for the descriptor (one `epoll_ctl`, once): a
// FIN that came with the last bytes read is otherwise indistinguishable from them.
error_code reportPeerEnd(Reactor& reactor, int fd, Reactor::per_descriptor_data data);

// The wait's rule, for reactor operations of ours that complete on readiness alone: done, and
// the descriptor drained in the reactor's view unless other operations wait behind (Asio's own
// waits queued after it must still be performed on this edge).
boost::asio::detail::reactor_op::status readinessSeen(boost::asio::detail::reactor_op* op);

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

  // Calls `handler(error_code)` on the loop's thread when `socket`, an Asio socket of the loop
  // whose reactor is `reactor` (`reactorOf`, looked up once), may be readable.
  template <typename Handler>
  void start(Reactor& reactor, net::ip::tcp::socket& socket, Handler&& handler) {
    hold(std::forward<Handler>(handler));
    begin(reactor, socket.native_handle(), reactorDataOf(socket));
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
  static status perform(reactor_op*);
  static void complete(void* owner, boost::asio::detail::scheduler_operation* base,
                       const error_code&, std::size_t);

  alignas(std::max_align_t) unsigned char room_[handlerRoom];
  void (*call_)(void*, bool, const error_code&) = nullptr;
  bool pending_ = false;
  bool orphaned_ = false;
};

} // namespace routegate
