#include "lib/http/idle_set.hpp"

#include "lib/base/log.hpp"
#include "lib/base/read_wait.hpp"
#include "lib/base/task.hpp"

#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

namespace routegate::http {

namespace net = boost::asio;

namespace {
constexpr int harvestBatch = 256;
} // namespace

// Events name a slot and its generation rather than a pointer: an event that comes after its
// connection is gone (or its slot went to another) finds nothing to wake.
struct IdleSet::State {
  explicit State(net::io_context& ctx) : context(ctx), watcher(std::make_unique<ReadWait>()) {}
  ~State() {
    close();
    // Left with its wait queued: the wait's completion, still to come, must find it.
    ReadWait::orphan(std::move(watcher));
  }
  void close() {
    if (epfd < 0) return;
    entry.leave(true);
    ::close(epfd);
    epfd = -1;
  }
  net::io_context& context;
  int epfd = -1; // owned
  // The loop's reactor watches the set as one descriptor, and a wait on it costs no system call
  // (a re-registration per wake-up otherwise).
  ReactorEntry entry;
  std::unique_ptr<ReadWait> watcher;
  bool watching = false;
  bool closed = false;
  std::size_t busyWatchers = 0;
  struct Slot {
    Idler* idler = nullptr;
    std::uint32_t generation = 0;
  };
  std::vector<Slot> slots;
  std::vector<std::uint32_t> freeSlots;
  std::uint32_t nextGeneration = 0;
  Idler* parked = nullptr; // a list, for closing what is left at shutdown
};

Idler::~Idler() {
  if (set_) set_->forget(*this);
}

IdleSet::IdleSet(net::io_context& ctx) : state_(std::make_unique<State>(ctx)) {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) {
    logLine(std::string("http: idle set unavailable: ") + std::strerror(errno));
    return;
  }
  if (error_code ec = state_->entry.join(ctx, fd)) {
    ::close(fd);
    logLine("http: idle set unavailable: " + ec.message());
    return;
  }
  state_->epfd = fd;
}

IdleSet::~IdleSet() = default;

bool IdleSet::enrol(Idler& c, int fd) {
  State& s = *state_;
  if (s.epfd < 0 || s.closed) return false;
  std::uint32_t slot;
  if (!s.freeSlots.empty()) {
    slot = s.freeSlots.back();
    s.freeSlots.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(s.slots.size());
    s.slots.emplace_back();
  }
  std::uint32_t generation = ++s.nextGeneration;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = (std::uint64_t{slot} << 32) | generation;
  if (::epoll_ctl(s.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    s.freeSlots.push_back(slot);
    return false;
  }
  s.slots[slot] = {&c, generation};
  c.set_ = this;
  c.slot_ = slot;
  return true;
}

void IdleSet::forget(Idler& c) {
  State& s = *state_;
  if (c.parked_) unlink(c);
  if (c.busyWatch_) --s.busyWatchers;
  s.slots[c.slot_].idler = nullptr;
  s.freeSlots.push_back(c.slot_);
  c.set_ = nullptr;
}

void IdleSet::leave(Idler& c, int fd) {
  if (c.set_ != this) return;
  State& s = *state_;
  if (s.epfd >= 0) ::epoll_ctl(s.epfd, EPOLL_CTL_DEL, fd, nullptr);
  forget(c);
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

bool IdleSet::park(std::unique_ptr<Idler>& c, int fd) {
  State& s = *state_;
  if (s.closed) return false;
  // Joining the set reports input that is already there, as a first event.
  if (!c->set_ && !enrol(*c, fd)) return false;
  if (c->set_ != this) return false;
  Idler& idler = *c.release();
  link(idler);
  if (idler.readyWhileActive_) {
    // Input arrived while the connection was busy: its edge has passed, so no later event
    // would come for it.
    idler.readyWhileActive_ = false;
    wakeSoon(idler);
  }
  if (!s.watching) watch();
  return true;
}

bool IdleSet::watchBusy(Idler& c, int fd, bool on, bool& seen) {
  State& s = *state_;
  seen = false;
  if (!on) {
    if (c.busyWatch_ && c.set_ == this) {
      c.busyWatch_ = false;
      --s.busyWatchers;
    }
    return true;
  }
  if (s.closed) return false;
  // Joining the set reports input that is already there, as a first event.
  if (!c.set_ && !enrol(c, fd)) return false;
  if (c.set_ != this) return false;
  if (!c.busyWatch_) {
    c.busyWatch_ = true;
    ++s.busyWatchers;
  }
  seen = c.readyWhileActive_;
  if (!s.watching) watch();
  return true;
}

// Not at once: park() runs at the end of the connection's own task.
void IdleSet::wakeSoon(Idler& c) {
  net::post(state_->context,
            [this, slot = c.slot_, generation = state_->slots[c.slot_].generation] {
              State& s = *state_;
              if (s.closed || slot >= s.slots.size()) return;
              State::Slot& entry = s.slots[slot];
              if (!entry.idler || entry.generation != generation || !entry.idler->parked_) return;
              Idler& idler = *entry.idler;
              unlink(idler);
              idler.wake(std::unique_ptr<Idler>(&idler));
            });
}

void IdleSet::watch() {
  State& s = *state_;
  s.watching = true;
  s.watcher->start(s.entry, [this](error_code ec) {
    state_->watching = false;
    if (ec || state_->closed) return;
    harvest();
  });
}

void IdleSet::harvest() {
  State& s = *state_;
  epoll_event events[harvestBatch];
  for (;;) {
    int n = ::epoll_wait(s.epfd, events, harvestBatch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      auto slot = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
      auto generation = static_cast<std::uint32_t>(events[i].data.u64);
      if (slot >= s.slots.size()) continue;
      State::Slot& entry = s.slots[slot];
      if (!entry.idler || entry.generation != generation) continue;
      Idler& idler = *entry.idler;
      if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) idler.peerEnded_ = true;
      if (!idler.parked_) {
        idler.readyWhileActive_ = true;
        if (idler.busyWatch_) idler.readyWhileBusy();
        continue;
      }
      unlink(idler);
      idler.wake(std::unique_ptr<Idler>(&idler));
    }
    if (n < harvestBatch) break;
  }
  // Watched while anything is parked or watched busy; events of other busy connections wait in
  // the set meanwhile and are seen when the next one parks.
  if (!s.closed && (s.parked || s.busyWatchers > 0) && !s.watching) watch();
}

void IdleSet::closeAll() {
  State& s = *state_;
  s.closed = true;
  while (Idler* c = s.parked) {
    unlink(*c);
    delete c;
  }
  s.close();
}

} // namespace routegate::http
