#pragma once
// What one event loop keeps for the connections it serves: the idle set, and the spare
// exchanges lent to connections while they read and serve. One io_context service, made before
// the loop serves and torn down with it; a connection looks it up once and keeps it.
#include "lib/http/exchange.hpp"
#include "lib/http/idle_set.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <vector>

namespace routegate::http {

class LoopState final : public boost::asio::execution_context::service {
public:
  static inline boost::asio::execution_context::id id;

  // The state of `ctx`, made at first use.
  static LoopState& of(boost::asio::io_context& ctx);

  explicit LoopState(boost::asio::execution_context& ctx);

  IdleSet& idleSet() { return idle_; }
  // An exchange for one connection, empty.
  std::unique_ptr<Exchange> lend();
  // Takes an exchange back; it is emptied here, whichever way its connection went.
  void giveBack(std::unique_ptr<Exchange> exchange);

  std::size_t spareCount() const { return spare_.size(); }

private:
  void shutdown() override;

  IdleSet idle_;
  std::vector<std::unique_ptr<Exchange>> spare_;
  bool down_ = false;
};

} // namespace routegate::http
