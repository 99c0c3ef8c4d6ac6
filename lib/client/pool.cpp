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

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

} // namespace

Pool::Pool(std::size_t maxIdle, std::size_t maxIdlePerKey,
           std::chrono::steady_clock::duration idleTimeout)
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

void Pool::unlinkLocked(List::iterator it) {
  auto k = byKey_.find(it->key);
  if (k != byKey_.end()) {
    auto& v = k->second;
    v.erase(std::remove(v.begin(), v.end(), it), v.end());
    if (v.empty()) byKey_.erase(k);
  }
  lru_.erase(it);
}

std::optional<Pool::Idle> Pool::take(std::string_view key) {
  for (;;) {
    Idle idle;
    {
      std::lock_guard lock(mutex_);
      auto k = byKey_.find(std::string(key));
      if (k == byKey_.end()) return std::nullopt;
      List::iterator it = k->second.back();
      idle = it->idle;
      unlinkLocked(it);
    }
    if (stillIdle(idle.fd)) return idle;
    ::close(idle.fd);
  }
}

void Pool::put(std::string_view key, Idle idle) {
  std::vector<int> toClose;
  bool wasEmpty = false;
  {
    std::lock_guard lock(mutex_);
    auto k = byKey_.find(std::string(key));
    if (stop_ || (k != byKey_.end() && k->second.size() >= maxPerKey_)) {
      toClose.push_back(idle.fd);
    } else {
      if (lru_.size() >= maxIdle_) {
        toClose.push_back(lru_.front().idle.fd);
        unlinkLocked(lru_.begin());
      }
      wasEmpty = lru_.empty();
      lru_.push_back(Entry{std::string(key), idle, std::chrono::steady_clock::now()});
      byKey_[std::string(key)].push_back(std::prev(lru_.end()));
      if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
    }
  }
  if (wasEmpty) wake_.notify_one();
  closeAll(toClose);
}

std::size_t Pool::idleCount() const {
  std::lock_guard lock(mutex_);
  return lru_.size();
}

void Pool::clear() {
  std::vector<int> toClose;
  {
    std::lock_guard lock(mutex_);
    for (auto& e : lru_) toClose.push_back(e.idle.fd);
    lru_.clear();
    byKey_.clear();
  }
  closeAll(toClose);
}

// Closes connections once they have been idle for the timeout.
void Pool::reap() {
  std::unique_lock lock(mutex_);
  std::vector<int> toClose;
  while (!stop_) {
    auto now = std::chrono::steady_clock::now();
    while (!lru_.empty() && now - lru_.front().since >= idleTimeout_) {
      toClose.push_back(lru_.front().idle.fd);
      unlinkLocked(lru_.begin());
    }
    if (!toClose.empty()) {
      lock.unlock();
      closeAll(toClose);
      lock.lock();
      continue;
    }
    if (lru_.empty()) wake_.wait(lock);
    else wake_.wait_until(lock, lru_.front().since + idleTimeout_);
  }
}

} // namespace routegate::client
