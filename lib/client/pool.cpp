#include "lib/client/pool.hpp"

#include "lib/base/peer_peek.hpp"

#include <algorithm>

namespace routegate::client {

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
  static Pool pool(kMaxIdleConnections, kMaxIdlePerHost, kIdleConnectionTimeout);
  return pool;
}

void Pool::unlinkLocked(List::iterator it, List& out) {
  auto k = byKey_.find(std::string_view(it->key));
  if (k != byKey_.end()) {
    auto& v = k->second;
    v.erase(std::remove(v.begin(), v.end(), it), v.end());
  }
  if (it->conn->loop()) it->conn.reset();
  out.splice(out.end(), lru_, it);
}

bool IdleConnection::lookQuiet() { return peekPeer(fd()) == PeerState::quiet; }

std::unique_ptr<IdleConnection> Pool::take(std::string_view key, const void* mine) {
  for (;;) {
    List taken; // freed outside the lock
    std::unique_ptr<IdleConnection> conn;
    {
      std::lock_guard lock(mutex_);
      auto k = byKey_.find(key);
      if (k == byKey_.end() || k->second.empty()) return nullptr;
      auto& v = k->second;
      auto pick = std::find_if(v.rbegin(), v.rend(),
                               [&](List::iterator e) { return e->conn->loop() == mine; });
      if (pick == v.rend())
        pick =
            std::find_if(v.rbegin(), v.rend(), [](List::iterator e) { return !e->conn->pinned(); });
      if (pick == v.rend()) return nullptr;
      List::iterator e = *pick;
      conn = std::move(e->conn);
      if (conn->loop() && conn->loop() != mine && !conn->detach()) conn.reset();
      v.erase(std::next(pick).base());
      // The entry holds nothing now: kept for the next return, or freed outside the lock.
      List& into = spare_.size() < maxIdle_ ? spare_ : taken;
      into.splice(into.end(), lru_, e);
    }
    if (conn && conn->lookQuiet()) return conn;
  }
}

void Pool::put(std::string_view key, std::unique_ptr<IdleConnection> conn) {
  List fresh;   // the entry: a spare one, or one made outside the lock
  List dropped; // closed and freed outside the lock
  bool wakeReaper = false;
  bool startReaper = false;
  {
    std::unique_lock lock(mutex_);
    if (spare_.empty()) {
      lock.unlock();
      fresh.emplace_back();
      lock.lock();
    } else {
      fresh.splice(fresh.end(), spare_, spare_.begin());
    }
    auto k = byKey_.find(key);
    if (stop_ || (k != byKey_.end() && k->second.size() >= maxPerKey_)) {
      conn.reset();
      spare_.splice(spare_.end(), fresh);
      return;
    }
    if (lru_.size() >= maxIdle_) unlinkLocked(lru_.begin(), dropped);
    if (k == byKey_.end()) {
      if (byKey_.size() >= 2 * maxIdle_)
        std::erase_if(byKey_, [](const auto& e) { return e.second.empty(); });
      k = byKey_.emplace(std::string(key), std::vector<List::iterator>{}).first;
      k->second.reserve(maxPerKey_);
    }
    Entry& e = fresh.front();
    e.key.assign(key); // in the room a spare entry's key had: mostly the same key
    e.conn = std::move(conn);
    e.since = Clock::now();
    lru_.splice(lru_.end(), fresh);
    k->second.push_back(std::prev(lru_.end()));
    wakeReaper = reaperDue_ == Clock::time_point::max();
    if (!reaper_.joinable()) {
      startReaper = true;
      reaper_ = std::thread([this] { reap(); });
    }
  }
  if (wakeReaper && !startReaper) wake_.notify_one();
}

void Pool::loopGone(const void* loop) {
  List dropped; // freed outside the lock
  std::lock_guard lock(mutex_);
  for (auto it = lru_.begin(); it != lru_.end();) {
    auto next = std::next(it);
    IdleConnection& c = *it->conn;
    if (c.loop() == loop && (c.pinned() || !c.detach())) unlinkLocked(it, dropped);
    it = next;
  }
}

std::size_t Pool::idleCount() const {
  std::lock_guard lock(mutex_);
  return lru_.size();
}

void Pool::clear() {
  List dropped;
  std::lock_guard lock(mutex_);
  while (!lru_.empty())
    unlinkLocked(lru_.begin(), dropped);
  byKey_.clear();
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
