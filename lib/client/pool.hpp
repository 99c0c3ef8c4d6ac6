#pragma once
// The process-wide pool of idle connections to upstreams: the limits, the choice of connection
// and the expiry. The pool is the one record of an idle connection: it holds the connection
// itself, still registered with the event loop that used it last, so that taking it back there
// costs no system call. A request on another loop takes it over (it leaves its loop's reactor
// first), except a pinned one (a TLS stream, bound to its loop), which only its loop takes back.
// One mutex guards the record; a connection of a running loop is destroyed or detached under it
// (so that its loop cannot shut down meanwhile), probing and closing a bare descriptor outside.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace routegate::client {

// An idle connection as the pool holds it; destroying it closes it.
class IdleConnection {
public:
  virtual ~IdleConnection() = default;
  virtual int fd() const = 0;
  // The event loop it is registered with; null for a bare descriptor, which any loop takes over.
  virtual const void* loop() const = 0;
  // Only its loop may take it back.
  virtual bool pinned() const = 0;
  // Leaves its loop: afterwards loop() is null. False when it cannot (it is then dropped).
  virtual bool detach() = 0;
  // Nothing came from the peer while it was idle (no input, no close): a look at the socket.
  virtual bool lookQuiet();
};

// The process's pool: idle connections kept in all and per host (a pool key), and how long.
inline constexpr std::size_t kMaxIdleConnections = 100;
inline constexpr std::size_t kMaxIdlePerHost = 2;
inline constexpr std::chrono::seconds kIdleConnectionTimeout{90};

class Pool {
public:
  Pool(std::size_t maxIdle, std::size_t maxIdlePerKey,
       std::chrono::steady_clock::duration idleTimeout);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // With the limits above.
  static Pool& process();

  // The most recently returned connection for `key` that is still open and has no unread bytes,
  // one of loop `mine` if there is such; pinned ones of other loops are passed over. One of
  // another loop comes detached from it.
  std::unique_ptr<IdleConnection> take(std::string_view key, const void* mine = nullptr);
  // Keeps `conn`; closes it at once when the key already holds its share.
  void put(std::string_view key, std::unique_ptr<IdleConnection> conn);

  // Loop `loop` is going away (its reactor still works): its pinned connections are closed,
  // the others detached from it.
  void loopGone(const void* loop);

  std::size_t idleCount() const;
  // Closes every idle connection (tests).
  void clear();

private:
  struct Entry {
    std::string key;
    std::unique_ptr<IdleConnection> conn;
    std::chrono::steady_clock::time_point since;
  };
  using List = std::list<Entry>;
  using Clock = std::chrono::steady_clock;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void reap();
  // Moves the entry out of the record into `out`, so that it is closed and freed after the lock
  // is dropped; one still registered with a loop is closed now.
  void unlinkLocked(List::iterator it, List& out);

  const std::size_t maxIdle_;
  const std::size_t maxPerKey_;
  const Clock::duration idleTimeout_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  List lru_; // oldest first
  // Entries taken back, without a connection: a return reuses one (and its key's room), so that
  // the usual return allocates nothing.
  List spare_;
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
