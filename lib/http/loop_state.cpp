/*
 * Makes the per-loop service on first request and recycles Exchange objects through a stack of
 * spares, so the one returned last is lent first.
 */
#include "lib/http/loop_state.hpp"

namespace routegate::http {
namespace {

// Enough for bursts of requests; beyond that exchanges are freed.
constexpr std::size_t maxSpareExchanges = 256;

} // namespace

LoopState& LoopState::of(boost::asio::io_context& ctx) {
  return boost::asio::use_service<LoopState>(ctx);
}

LoopState::LoopState(boost::asio::execution_context& ctx)
    : service(ctx), context_(static_cast<boost::asio::io_context&>(ctx)), idle_(context_) {}

std::unique_ptr<Exchange> LoopState::lend() {
  if (spare_.empty()) return std::make_unique<Exchange>();
  std::unique_ptr<Exchange> e = std::move(spare_.back());
  spare_.pop_back();
  return e;
}

void LoopState::giveBack(std::unique_ptr<Exchange> exchange) {
  exchange->reset();
  // An exchange that is not kept is freed with the parameter that owns it.
  if (!down_ && spare_.size() < maxSpareExchanges) spare_.push_back(std::move(exchange));
}

void LoopState::shutdown() {
  // Set first, so that an exchange returned while closeAll() destroys connections is not kept.
  down_ = true;
  idle_.closeAll();
  spare_.clear();
}

} // namespace routegate::http
