#pragma once
// What one exchange shares across its hops and its answer body: the total deadline, the limit
// of the step under way (connecting, the TLS handshake, waiting for "100 Continue"), the
// cancellation from outside, and the I/O to stop when one of them fires. Everything runs on the
// executor of the coroutine that called Client::send().
#include "lib/client/error.hpp"
#include "lib/client/loop_deadlines.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace routegate::client {

class UpstreamConnection;

class ExchangeControl : public std::enable_shared_from_this<ExchangeControl> {
public:
  using Clock = std::chrono::steady_clock;

  ExchangeControl(net::any_io_executor exec, std::optional<Clock::time_point> deadline)
      : exec_(std::move(exec)), deadline_(deadline), timer_(exec_) {}
  ~ExchangeControl();

  const net::any_io_executor& executor() const { return exec_; }

  // A terminal cancellation on `slot` stops the exchange.
  void cancelOn(net::cancellation_slot slot);

  // Arms the total limit alone (none: no limit): a step limit armed before is dropped.
  void armTotal();
  // Arms a step limit; it ends only the step, unless the total limit comes first.
  void armStep(Clock::duration d);

  bool stopped() const { return cancelled_ || timedOut_ || stepExpired_; }
  bool cancelled() const { return cancelled_; }
  bool stepExpired() const { return stepExpired_; }
  void clearStep() { stepExpired_ = false; }
  bool deadlinePassed() const { return timedOut_ || (deadline_ && Clock::now() >= *deadline_); }

  // The I/O to stop: the connection in use and a timer a step waits on.
  void watch(UpstreamConnection* c) { conn_ = c; }
  void unwatch(UpstreamConnection* c) {
    if (conn_ == c) conn_ = nullptr;
  }
  void watchWaiter(net::steady_timer* w) { waiter_ = w; }

  // The error an operation reports after the exchange was stopped from outside.
  error_code stopError() const {
    return cancelled_ ? net::error::operation_aborted : error_code(net::error::timed_out);
  }
  // The cause of `step` failing with `ec`: a cancellation, the total limit, or `ec`.
  Cause failure(ClientErrc step, error_code ec, std::string subject = {}) const;

private:
  void cancelIo();

  net::any_io_executor exec_;
  std::optional<Clock::time_point> deadline_;
  // The total limit on the loop's shared timer; a step limit, rarer, on a timer of its own.
  Deadline total_;
  net::steady_timer timer_;
  bool stepArmed_ = false;
  unsigned gen_ = 0;
  bool cancelled_ = false, timedOut_ = false, stepExpired_ = false;
  UpstreamConnection* conn_ = nullptr;
  net::steady_timer* waiter_ = nullptr;
  net::cancellation_slot slot_;
};

using ExchangePtr = std::shared_ptr<ExchangeControl>;

} // namespace routegate::client
