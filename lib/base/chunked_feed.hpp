#pragma once
// Feeding Beast's parser (of a request or of an answer) with the last chunk of a chunked body
// split across reads. Stopped at the last chunk for want of the blank line behind it, Boost
// 1.81's parser asserts when it is next given fewer than five bytes: "0\r\n", "\r", "\n" in three
// reads ends a build with assertions. A valid body always has at least "0\r\n\r\n" left at such
// a stop, so holding the bytes back until five are there never stalls one.
#include "lib/base/task.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>

namespace routegate::http {

inline constexpr std::size_t chunkedRefeedMin = 5;

// Parser::put with that guard. `starved` belongs to the message being parsed and starts false.
template <class Parser>
std::size_t feedParser(Parser& p, net::const_buffer in, error_code& ec, bool& starved) {
  if (starved && in.size() < chunkedRefeedMin) {
    ec = boost::beast::http::error::need_more;
    return 0;
  }
  std::size_t n = p.put(in, ec);
  starved = ec == boost::beast::http::error::need_more && p.is_header_done() && p.chunked();
  return n;
}

} // namespace routegate::http
