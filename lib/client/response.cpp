/*
 * Forwards reads to the body; without one, the end is immediate.
 */
#include "lib/client/response.hpp"

namespace routegate::client {

Task<IoResult> Response::read(std::span<char> buf) {
  if (!body_) co_return IoResult{};
  co_return co_await body_->read(buf);
}

} // namespace routegate::client
