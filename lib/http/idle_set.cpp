#include "lib/http/idle_set.hpp"

#include "lib/base/read_wait.hpp"

#include <sys/epoll.h>
#include <utility>

namespace routegate::http {

namespace net = boost::asio;
namespace detail = boost::asio::detail;

// A connection's interest in its socket becoming readable, queued on the loop's reactor. It
// lives apart from the connection: once queued, the reactor holds it until it completes, even
// when the connection goes first (then it only frees itself).
struct IdleWait : detail::reactor_op {
  IdleWait(Idler& c, Reactor& r, int descriptor, Reactor::per_descriptor_data d)
      : reactor_op(error_code(), &IdleWait::perform, &IdleWait::complete), owner(&c), reactor(r),
        fd(descriptor), data(d) {}

  static status perform(reactor_op* op) {
    auto* w = static_cast<IdleWait*>(op);
    // Read here, where the descriptor's state is sure to be its own.
    if (lastEvents(w->data) & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) w->peerEnded = true;
    return readinessSeen(op);
  }
  static void complete(void* owner, detail::scheduler_operation* base, const error_code&,
                       std::size_t) {
    IdleSet::completed(*static_cast<IdleWait*>(base), owner != nullptr);
  }

  Idler* owner; // null once the connection is gone
  Reactor& reactor;
  int fd;
  Reactor::per_descriptor_data data;
  bool queued = false;
  bool peerEnded = false;
};

struct IdleSet::State {
  explicit State(net::io_context& ctx) : reactor(reactorOf(ctx.get_executor())) {}
  Reactor& reactor; // made with the set, so that it outlives what the set closes
  bool closed = false;
  Idler* parked = nullptr; // a list, for closing what is left at shutdown
};

Idler::~Idler() {
  if (set_) set_->forget(*this);
}

IdleSet::IdleSet(net::io_context& ctx) : state_(std::make_unique<State>(ctx)) {}

IdleSet::~IdleSet() = default;

bool IdleSet::enrol(Idler& c, Socket& socket) {
  State& s = *state_;
  if (s.closed || !socket.is_open()) return false;
  Reactor::per_descriptor_data data = reactorDataOf(socket);
  const int fd = socket.native_handle();
  if (reportPeerEnd(s.reactor, fd, data)) return false;
  c.wait_ = new IdleWait(c, s.reactor, fd, data);
  c.set_ = this;
  return true;
}

void IdleSet::forget(Idler& c) {
  if (c.parked_) unlink(c);
  if (IdleWait* w = c.wait_) {
    if (w->queued)
      w->owner = nullptr; // freed by its completion
    else
      delete w;
  }
  c.wait_ = nullptr;
  c.set_ = nullptr;
}

void IdleSet::leave(Idler& c) {
  if (c.set_ == this) forget(c);
}

void IdleSet::link(Idler& c) {
  State& s = *state_;
  c.parked_ = true;
  c.prev_ = nullptr;
  c.next_ = s.parked;
  if (s.parked) s.parked->prev_ = &c;
  s.parked = &c;
}

void IdleSet::unlink(Idler& c) {
  State& s = *state_;
  if (c.prev_)
    c.prev_->next_ = c.next_;
  else
    s.parked = c.next_;
  if (c.next_) c.next_->prev_ = c.prev_;
  c.prev_ = c.next_ = nullptr;
  c.parked_ = false;
}

void IdleSet::startWait(Idler& c, bool readyNow) {
  IdleWait& w = *c.wait_;
  w.ec_ = error_code();
  w.queued = true;
  if (readyNow) {
    w.reactor.post_immediate_completion(&w, false);
    return;
  }
  // Done at once when an edge came that nothing took; otherwise queued for the next one, with
  // no change to the registration.
  w.reactor.start_op(Reactor::read_op, w.fd, w.data, &w, true, true);
}

bool IdleSet::joined(Idler& c, Socket& socket) {
  if (!c.set_ && !enrol(c, socket)) return false;
  return c.set_ == this;
}

bool IdleSet::park(std::unique_ptr<Idler>& c, Socket& socket) {
  if (state_->closed || !joined(*c, socket)) return false;
  Idler& idler = *c.release();
  link(idler);
  // A wait is queued only once what it would report has been dealt with: readiness taken while
  // the connection was busy wakes it as if an edge came now.
  if (idler.readySeen_ || !idler.wait_->queued)
    startWait(idler, std::exchange(idler.readySeen_, false));
  return true;
}

bool IdleSet::watchBusy(Idler& c, Socket& socket, bool on) {
  if (!on) {
    if (c.set_ == this) c.busyWatch_ = false;
    return true;
  }
  if (state_->closed || !joined(c, socket)) return false;
  c.busyWatch_ = true;
  if (c.readySeen_) {
    if (!c.readyWhileBusy()) return true;
    c.readySeen_ = false;
  }
  if (!c.wait_->queued) startWait(c);
  return true;
}

void IdleSet::completed(IdleWait& w, bool run) {
  w.queued = false;
  Idler* c = w.owner;
  if (!run) {
    // The loop is torn down: the wait goes, the connection (if any) with whatever ends it.
    if (c) c->wait_ = nullptr;
    delete &w;
    return;
  }
  if (!c) {
    delete &w;
    return;
  }
  IdleSet& set = *c->set_;
  if (w.peerEnded) c->peerEnded_ = true;
  if (w.ec_) {
    // Cancelled or closed under the wait: a parked connection ends.
    if (c->parked_) {
      set.unlink(*c);
      delete c;
    }
    return;
  }
  if (c->parked_) {
    set.unlink(*c);
    c->wake(std::unique_ptr<Idler>(c));
    return;
  }
  c->readySeen_ = true;
  if (!c->busyWatch_ || !c->readyWhileBusy()) return;
  // Looking may have ended the watch (a client gone cancels the handler).
  if (c->busyWatch_ && !c->wait_->queued) {
    c->readySeen_ = false;
    set.startWait(*c);
  }
}

void IdleSet::closeAll() {
  State& s = *state_;
  s.closed = true;
  while (Idler* c = s.parked) {
    unlink(*c);
    delete c;
  }
}

} // namespace routegate::http
