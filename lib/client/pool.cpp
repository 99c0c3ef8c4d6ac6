#include "lib/client/pool.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace routegate::client {

namespace {

// An idle connection is usable when the peer has neither closed it nor sent anything.
bool stillIdle(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void closeIdle(const Pool::Idle& idle) {
  if (idle.owner) idle.owner->discard(idle.fd);
  else ::close(idle.fd);
}


} // namespace

Pool::Pool(std::size_t maxIdle, std::size_t maxIdlePerKey, Clock::duration idleTimeout)
    : maxIdle_(maxIdle), maxPerKey_(maxIdlePerKey), idleTimeout_(idleTimeout) {}

Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  clear();
}

Pool& Pool::process() {
  static Pool pool(100, 2, std::chrono::seconds(90));
  return pool;
}

void Pool::unlinkLocked(List::iterator it, List& out) {
  auto k = byKey_.find(std::string_view(it->key));
  if (k != byKey_.end()) {
    auto& v = k->second;
    v.erase(std::remove(v.begin(), v.end(), it), v.end());
  }
  out.splice(out.end(), lru_, it);
}

std::optional<Pool::Idle> Pool::take(std::string_view key, const Owner* prefer) {
  for (;;) {
    List taken; // freed outside the lock
    {
      std::lock_guard lock(mutex_);
      auto k = byKey_.find(key);
      if (k == byKey_.end() || k->second.empty()) return std::nullopt;
      auto& v = k->second;
      auto pick = std::find_if(v.rbegin(), v.rend(),
                               [&](List::iterator e) { return e->idle.owner.get() == prefer; });
      if (pick == v.rend())
        pick = std::find_if(v.rbegin(), v.rend(), [](List::iterator e) { return !e->idle.pinned; });
      if (pick == v.rend()) return std::nullopt;
      unlinkLocked(*pick, taken);
    }
    Idle& idle = taken.front().idle;
    if (stillIdle(idle.fd)) return std::move(idle);
    closeIdle(idle);
  }
}

void Pool::put(std::string_view key, Idle idle) {
  // The entry is made before the lock is taken: the critical section only links it.
  List fresh;
  fresh.push_back(Entry{std::string(key), std::move(idle), {}});
  List dropped; // closed and freed outside the lock
  bool wakeReaper = false;
  bool startReaper = false;
  {
    std::lock_guard lock(mutex_);
    auto k = byKey_.find(key);
    if (stop_ || (k != byKey_.end() && k->second.size() >= maxPerKey_)) {
      dropped.splice(dropped.end(), fresh);
    } else {
      if (lru_.size() >= maxIdle_) unlinkLocked(lru_.begin(), dropped);
      if (k == byKey_.end()) {
        if (byKey_.size() >= 2 * maxIdle_) std::erase_if(byKey_, [](const auto& e) { return e.second.empty(); });
        k = byKey_.emplace(std::string(key), std::vector<List::iterator>{}).first;
        k->second.reserve(maxPerKey_);
      }
      fresh.front().since = Clock::now();
      lru_.splice(lru_.end(), fresh);
      k->second.push_back(std::prev(lru_.end()));
      wakeReaper = reaperDue_ == Clock::time_point::max();
      if (!reaper_.joinable()) {
        startReaper = true;
        reaper_ = std::thread([this] { reap(); });
      }
    }
  }
  if (wakeReaper && !startReaper) wake_.notify_one();
  for (const auto& e : dropped) closeIdle(e.idle);
}

void Pool::dropPinned(const Owner* owner) {
  List dropped; // freed outside the lock
  {
    std::lock_guard lock(mutex_);
    for (auto it = lru_.begin(); it != lru_.end();) {
      auto next = std::next(it);
      if (it->idle.pinned && it->idle.owner.get() == owner) unlinkLocked(it, dropped);
      it = next;
    }
  }
}

std::size_t Pool::idleCount() const {
  std::lock_guard lock(mutex_);
  return lru_.size();
}

void Pool::clear() {
  List dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.splice(dropped.end(), lru_);
    byKey_.clear();
  }
  for (const auto& e : dropped) closeIdle(e.idle);
}

// Closes connections once they have been idle for the timeout. It sleeps until the oldest
// connection is due, so a busy pool wakes it about once per timeout, not once per return.
void Pool::reap() {
  std::unique_lock lock(mutex_);
  List expired;
  while (!stop_) {
    auto now = Clock::now();
    while (!lru_.empty() && now - lru_.front().since >= idleTimeout_)
      unlinkLocked(lru_.begin(), expired);
    if (!expired.empty()) {
      lock.unlock();
      for (const auto& e : expired) closeIdle(e.idle);
      expired.clear();
      lock.lock();
      continue;
    }
    if (lru_.empty()) {
      reaperDue_ = Clock::time_point::max();
      wake_.wait(lock);
    } else {
      reaperDue_ = lru_.front().since + idleTimeout_;
      wake_.wait_until(lock, reaperDue_);
    }
  }
}

} // namespace routegate::client
