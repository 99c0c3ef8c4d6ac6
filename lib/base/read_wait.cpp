#include "lib/base/read_wait.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <cassert>
#include <cerrno>
#include <sys/epoll.h>

namespace routegate {

namespace detail = boost::asio::detail;

namespace {

// The reactor's epoll descriptor, a descriptor's registered events, its "try first" flags and the
// events of its latest edge are private to Asio. An explicit instantiation may name private members
// (access is not checked there), and hands their member pointers out through a friend found by its
// tag.
template <auto Member, typename Tag> struct Expose {
  friend constexpr auto memberOf(Tag) { return Member; }
};
struct EpollFd {
  friend constexpr auto memberOf(EpollFd);
};
struct RegisteredEvents {
  friend constexpr auto memberOf(RegisteredEvents);
};
struct TaskResult {
  friend constexpr auto memberOf(TaskResult);
};
struct TrySpeculative {
  friend constexpr auto memberOf(TrySpeculative);
};
template struct Expose<&Reactor::epoll_fd_, EpollFd>;
template struct Expose<&Reactor::descriptor_state::registered_events_, RegisteredEvents>;
template struct Expose<&detail::scheduler_operation::task_result_, TaskResult>;
template struct Expose<&Reactor::descriptor_state::try_speculative_, TrySpeculative>;

// A descriptor's state is a scheduler operation (a private base): the reactor files the events
// of each edge in it as the operation's result.
detail::scheduler_operation& asOperation(Reactor::descriptor_state* state) {
  // A C-style cast is the one that may name an inaccessible base.
  return *(detail::scheduler_operation*)state; // NOLINT
}

} // namespace

std::uint32_t lastEvents(Reactor::per_descriptor_data data) {
  if (!data) return 0;
  return asOperation(data).*memberOf(TaskResult{});
}

error_code reportPeerEnd(Reactor& reactor, int fd, Reactor::per_descriptor_data data) {
  if (!data) return net::error::bad_descriptor;
  std::uint32_t& registered = data->*memberOf(RegisteredEvents{});
  // Not watched by epoll at all (a regular file): nothing will ever be reported.
  if (registered == 0) return net::error::operation_not_supported;
  if (registered & EPOLLRDHUP) return {};
  epoll_event ev{};
  ev.events = registered | EPOLLRDHUP;
  ev.data.ptr = data;
  if (::epoll_ctl(reactor.*memberOf(EpollFd{}), EPOLL_CTL_MOD, fd, &ev) != 0)
    return error_code(errno, boost::system::system_category());
  // Kept with the registration, so that the reactor's own changes to it keep the event too.
  registered = ev.events;
  // The change reports what is there now as a new edge, with its events: until it comes, a
  // read wait must not take the descriptor for readable (as it would any new registration).
  (data->*memberOf(TrySpeculative{}))[Reactor::read_op] = false;
  return {};
}

detail::reactor_op::status readinessSeen(detail::reactor_op* op) {
  return detail::op_queue_access::next(op) ? detail::reactor_op::done
                                           : detail::reactor_op::done_and_exhausted;
}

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

ReadWait::ReadWait() : reactor_op(error_code(), &ReadWait::perform, &ReadWait::complete) {}

void ReadWait::begin(Reactor& reactor, int fd, Reactor::per_descriptor_data& data) {
  assert(!pending_);
  ec_ = error_code();
  pending_ = true;
  // Speculative in the reactor's sense only: when an edge came while nothing waited, the wait
  // is done at once (perform() makes no system call); otherwise it is queued, and a read wait
  // needs no change to the descriptor's registration.
  reactor.start_op(Reactor::read_op, fd, data, this, true, true);
}

detail::reactor_op::status ReadWait::perform(reactor_op* op) {
  // Exhausted: the reactor then stops counting this descriptor readable until its next edge.
  return readinessSeen(op);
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
