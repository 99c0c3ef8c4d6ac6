#pragma once
// The total deadlines of the exchanges of one event loop, on one timer of the loop. An exchange
// joins when it starts and leaves when it ends; the timer is set again only when a deadline
// comes before the one it waits for. Exchanges mostly start with the same time limit, so each
// deadline is the latest so far: the timer, once set, stays set while exchanges come and go,
// and the loop makes no system call for an exchange's deadline (a timer of its own would be
// armed, with a system call, every time no other timer came before it).
#include "lib/base/task.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

namespace routegate::client {

class LoopDeadlines;

// One deadline; it leaves its list when destroyed.
class Deadline {
public:
  using Clock = std::chrono::steady_clock;
  Deadline() = default;
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  // cancel() may stop the loop's timer, whose cancel() throws only for an error that Asio's
  // timer service never reports.
  ~Deadline() { cancel(); } // NOLINT(bugprone-exception-escape)

  // Calls `onPassed` on the loop of `exec` once `at` has passed, unless cancelled before.
  void set(const net::any_io_executor& exec, Clock::time_point at, std::function<void()> onPassed);
  void cancel();
  bool armed() const { return list_ != nullptr; }

private:
  friend class LoopDeadlines;
  LoopDeadlines* list_ = nullptr;
  Clock::time_point at_;
  std::function<void()> onPassed_;
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
};

class LoopDeadlines final : public net::execution_context::service {
public:
  static inline net::execution_context::id id;
  explicit LoopDeadlines(net::execution_context& ctx);

private:
  friend class Deadline;
  using Clock = Deadline::Clock;
  void add(Deadline& d);
  void remove(Deadline& d);
  void fire();
  void shutdown() override;

  net::steady_timer timer_;
  Clock::time_point armedAt_ = Clock::time_point::max();
  const bool keepWaiting_;
  Deadline* head_ = nullptr; // earliest first
  Deadline* tail_ = nullptr;
};

} // namespace routegate::client
