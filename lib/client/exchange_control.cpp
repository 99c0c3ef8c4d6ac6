/*
 * Lets an outside cancellation, the total deadline or a step limit stop the I/O of one exchange.
 * Each sets its own flag and then cancels the watched connection and waiter; failure() later lets
 * the first two override the error of the step. The handlers on the slot and the step timer hold
 * weak pointers, so neither keeps the exchange alive.
 */
#include "lib/client/exchange_control.hpp"

#include "lib/client/upstream_connection.hpp"

namespace routegate::client {

ExchangeControl::~ExchangeControl() {
  if (slot_.is_connected()) slot_.clear();
}

void ExchangeControl::cancelOn(net::cancellation_slot slot) {
  slot_ = slot;
  if (!slot_.is_connected()) return;
  std::weak_ptr<ExchangeControl> weak = weak_from_this();
  slot_.assign([weak](net::cancellation_type) {
    if (auto self = weak.lock()) {
      self->cancelled_ = true;
      self->cancelIo();
    }
  });
}

void ExchangeControl::armTotal() {
  if (stepArmed_) {
    stepArmed_ = false;
    ++gen_;
    timer_.cancel();
  }
  if (!deadline_ || total_.armed()) return;
  // The deadline leaves the loop's list when this goes.
  total_.set(exec_, *deadline_, [this] {
    timedOut_ = true;
    cancelIo();
  });
}

void ExchangeControl::armStep(Clock::duration d) {
  armTotal();
  auto at = Clock::now() + d;
  if (deadline_ && *deadline_ <= at) return; // the total limit comes first
  // Cancelling the timer cannot recall a handler already queued with success; its older number
  // then differs from gen_ and it does nothing.
  unsigned gen = ++gen_;
  stepArmed_ = true;
  timer_.expires_at(at);
  std::weak_ptr<ExchangeControl> weak = weak_from_this();
  timer_.async_wait([weak, gen](error_code ec) {
    auto self = weak.lock();
    if (ec || !self || gen != self->gen_) return;
    self->stepExpired_ = true;
    self->cancelIo();
  });
}

Cause ExchangeControl::failure(ClientErrc step, error_code ec, std::string subject) const {
  // Cancellation wins over the total limit when both have struck.
  if (cancelled_) return Cause(ClientErrc::canceled);
  return Cause(step, timedOut_ ? make_error_code(ClientErrc::timeLimit) : ec, std::move(subject));
}

void ExchangeControl::cancelIo() {
  if (conn_) conn_->cancel();
  if (waiter_) waiter_->cancel();
}

} // namespace routegate::client
