#include "lib/base/read_wait.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <cassert>

namespace routegate {

namespace detail = boost::asio::detail;

namespace {

// Asio keeps a socket's reactor entry in its implementation, which `basic_socket` holds as a
// protected member: named through a derived class, the member pointer reaches it.
struct SocketAccess : net::ip::tcp::socket {
  static auto& implementation(net::ip::tcp::socket& s) {
    return (s.*(&SocketAccess::impl_)).get_implementation();
  }
};

} // namespace

namespace {

// As Asio's own I/O services do: the loop runs the reactor only once it is told to.
Reactor& started(Reactor& reactor) {
  reactor.init_task();
  return reactor;
}

} // namespace

Reactor& reactorOf(const net::any_io_executor& exec) {
  return started(net::use_service<Reactor>(net::query(exec, net::execution::context)));
}

error_code ReactorEntry::join(net::io_context& ctx, int fd) {
  leave(false);
  Reactor& reactor = started(net::use_service<Reactor>(ctx));
  if (int err = reactor.register_descriptor(fd, data_)) {
    reactor.cleanup_descriptor_data(data_);
    return error_code(err, boost::system::system_category());
  }
  reactor_ = &reactor;
  fd_ = fd;
  return {};
}

void ReactorEntry::leave(bool closing) {
  if (!reactor_) return;
  reactor_->deregister_descriptor(fd_, data_, closing);
  reactor_->cleanup_descriptor_data(data_);
  reactor_ = nullptr;
  fd_ = -1;
}

ReadWait::ReadWait() : reactor_op(error_code(), &ReadWait::perform, &ReadWait::complete) {}

Reactor::per_descriptor_data& ReadWait::dataOf(net::ip::tcp::socket& socket) {
  return SocketAccess::implementation(socket).reactor_data_;
}

void ReadWait::begin(Reactor& reactor, int fd, Reactor::per_descriptor_data& data) {
  assert(!pending_);
  ec_ = error_code();
  pending_ = true;
  // Speculative in the reactor's sense only: when an edge came while nothing waited, the wait
  // is done at once (perform() makes no system call); otherwise it is queued, and a read wait
  // needs no change to the descriptor's registration.
  reactor.start_op(Reactor::read_op, fd, data, this, true, true);
}

detail::reactor_op::status ReadWait::perform(reactor_op*) {
  // Exhausted: the reactor then stops counting this descriptor readable until its next edge.
  return done_and_exhausted;
}

void ReadWait::complete(void* owner, detail::scheduler_operation* base, const error_code&,
                        std::size_t) {
  auto* w = static_cast<ReadWait*>(base);
  w->pending_ = false;
  error_code ec = w->ec_;
  if (w->orphaned_) {
    w->call_(w->room_, false, ec);
    delete w;
    return;
  }
  // Without an owner the loop is being torn down: the handler is dropped, not called.
  w->call_(w->room_, owner != nullptr, ec);
}

void ReadWait::orphan(std::unique_ptr<ReadWait> w) {
  if (!w || !w->pending_) return;
  w->orphaned_ = true;
  // Freed by its completion.
  [[maybe_unused]] ReadWait* self = w.release();
}

} // namespace routegate
