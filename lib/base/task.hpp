#pragma once
// The asynchronous vocabulary shared by the server, the client and the handlers.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

namespace routegate {

namespace net = boost::asio;
using boost::system::error_code;

template <typename T = void> using Task = net::awaitable<T>;

// Outcome of one read or write: `bytes` moved, or the failure. A read of 0 bytes without a
// failure is the end of the stream.
struct IoResult {
  error_code ec;
  std::size_t bytes = 0;
};

} // namespace routegate
