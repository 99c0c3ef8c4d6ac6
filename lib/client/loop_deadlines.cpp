#include "lib/client/loop_deadlines.hpp"

#include "lib/base/loop_caches.hpp"

#include <boost/asio/io_context.hpp>

namespace routegate::client {

void Deadline::set(const net::any_io_executor& exec, Clock::time_point at,
                   std::function<void()> onPassed) {
  cancel();
  at_ = at;
  onPassed_ = std::move(onPassed);
  LoopCaches::on<LoopDeadlines>(net::query(exec, net::execution::context)).add(*this);
}

void Deadline::cancel() {
  if (list_) list_->remove(*this);
}

// Every event loop here is an io_context. A server's loop (it has the loop caches) runs until
// the server stops, so its timer may wait with no deadline listed; any other loop must be able
// to run out of work, so there the timer stops when the last deadline leaves.
LoopDeadlines::LoopDeadlines(net::execution_context& ctx)
    : service(ctx), timer_(static_cast<net::io_context&>(ctx)),
      keepWaiting_(net::has_service<LoopCaches>(ctx)) {}

void LoopDeadlines::add(Deadline& d) {
  // From the back: a new deadline is mostly the latest.
  Deadline* after = tail_;
  while (after && after->at_ > d.at_)
    after = after->prev_;
  d.prev_ = after;
  d.next_ = after ? after->next_ : head_;
  (d.next_ ? d.next_->prev_ : tail_) = &d;
  (after ? after->next_ : head_) = &d;
  d.list_ = this;
  if (d.at_ < armedAt_) {
    // A wait that ends early finds nothing due and waits again for the earliest.
    armedAt_ = d.at_;
    timer_.expires_at(d.at_);
    timer_.async_wait([this](error_code ec) {
      if (!ec) fire();
    });
  }
}

void LoopDeadlines::remove(Deadline& d) {
  (d.prev_ ? d.prev_->next_ : head_) = d.next_;
  (d.next_ ? d.next_->prev_ : tail_) = d.prev_;
  d.prev_ = d.next_ = nullptr;
  d.list_ = nullptr;
  if (!head_ && !keepWaiting_ && armedAt_ != Clock::time_point::max()) {
    armedAt_ = Clock::time_point::max();
    timer_.cancel();
  }
}

void LoopDeadlines::fire() {
  armedAt_ = Clock::time_point::max();
  const auto now = Clock::now();
  while (head_ && head_->at_ <= now) {
    Deadline& d = *head_;
    remove(d);
    // May end the exchange's I/O; nothing is destroyed before this returns.
    std::function<void()> onPassed = std::move(d.onPassed_);
    onPassed();
  }
  if (head_) {
    armedAt_ = head_->at_;
    timer_.expires_at(armedAt_);
    timer_.async_wait([this](error_code ec) {
      if (!ec) fire();
    });
  }
}

void LoopDeadlines::shutdown() {
  // The deadlines still listed go later (with the frames the loop destroys after this, or after
  // the loop): unlisted now, they leave nothing to touch.
  while (head_)
    remove(*head_);
  timer_.cancel();
}

} // namespace routegate::client
