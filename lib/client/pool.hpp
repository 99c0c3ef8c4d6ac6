#pragma once
// The process-wide pool of idle connections to upstreams. Idle plain TCP connections are kept as
// bare descriptors, so that a request on any thread adopts one into its own executor. The mutex
// guards the bookkeeping only; probing and closing descriptors happen outside it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace routegate::client {

class Pool {
public:
  struct Idle {
    int fd = -1;
    bool v6 = false;
  };

  Pool(std::size_t maxIdle, std::size_t maxIdlePerKey, std::chrono::steady_clock::duration idleTimeout);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // 100 idle in all, 2 per key, 90 s each.
  static Pool& process();

  // The most recently returned connection for `key` that is still open and has no unread bytes.
  std::optional<Idle> take(std::string_view key);
  // Takes ownership of `fd`; closes it at once when the key already holds its share.
  void put(std::string_view key, Idle idle);

  std::size_t idleCount() const;
  // Closes every idle connection (tests).
  void clear();

private:
  struct Entry {
    std::string key;
    Idle idle;
    std::chrono::steady_clock::time_point since;
  };
  using List = std::list<Entry>;

  void reap();
  void unlinkLocked(List::iterator it);

  const std::size_t maxIdle_;
  const std::size_t maxPerKey_;
  const std::chrono::steady_clock::duration idleTimeout_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  List lru_; // oldest first
  std::unordered_map<std::string, std::vector<List::iterator>> byKey_;
  bool stop_ = false;
  std::thread reaper_;
};

} // namespace routegate::client
