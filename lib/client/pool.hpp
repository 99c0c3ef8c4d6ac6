#pragma once
// The process-wide pool of idle connections to upstreams: the limits, the choice of connection
// and the expiry. A connection is a descriptor, either bare or held by an owner (the thread that
// used it last keeps it registered with its event loop, so that taking it back there costs no
// system call); a request on any thread can take any of them, except a pinned one (a TLS stream,
// bound to its event loop), which only its owner takes back. The mutex guards the bookkeeping
// only; probing and closing connections happen outside it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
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
  // Holds idle descriptors for the pool; closes one when the pool drops it.
  class Owner {
  public:
    virtual ~Owner() = default;
    virtual void discard(int fd) = 0;
  };

  struct Idle {
    int fd = -1;
    bool v6 = false;
    std::shared_ptr<Owner> owner; // null: a bare descriptor, closed with close()
    bool pinned = false;          // only `owner` may take it back
  };

  Pool(std::size_t maxIdle, std::size_t maxIdlePerKey, std::chrono::steady_clock::duration idleTimeout);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // 100 idle in all, 2 per key, 90 s each.
  static Pool& process();

  // The most recently returned connection for `key` that is still open and has no unread bytes,
  // one held by `prefer` if there is such; pinned ones of other owners are passed over.
  std::optional<Idle> take(std::string_view key, const Owner* prefer = nullptr);
  // Takes ownership of `fd`; closes it at once when the key already holds its share.
  void put(std::string_view key, Idle idle);

  // Drops the pinned connections of `owner` (it is going away and has closed them) without
  // telling it.
  void dropPinned(const Owner* owner);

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
  using Clock = std::chrono::steady_clock;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void reap();
  // Moves the entry out of the bookkeeping into `out`, so that its memory is freed after the
  // lock is dropped.
  void unlinkLocked(List::iterator it, List& out);

  const std::size_t maxIdle_;
  const std::size_t maxPerKey_;
  const Clock::duration idleTimeout_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  List lru_; // oldest first
  // Keys stay when their last connection goes, so that a busy key costs no map churn; they are
  // pruned when there are many.
  std::unordered_map<std::string, std::vector<List::iterator>, KeyHash, std::equal_to<>> byKey_;
  bool stop_ = false;
  // When the reaper wakes by itself next; max() while it waits for a first connection. Returned
  // connections expire after those already there, so only an empty pool needs to wake it.
  Clock::time_point reaperDue_ = Clock::time_point::max();
  std::thread reaper_;
};

} // namespace routegate::client
