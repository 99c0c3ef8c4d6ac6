#pragma once
// Feeding Beast's parser (of a request or of an answer) with the last chunk of a chunked body
// split across reads. Stopped at the last chunk for want of the blank line behind it, Boost
// 1.81's parser asserts when it is next given fewer than five bytes: "0\r\n", "\r", "\n" in three
// reads ends a build with assertions. A valid body always has at least "0\r\n\r\n" left at such
// a stop, so holding the bytes back until five are there never stalls one; no other stop holds
// anything back.
#include "lib/base/task.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>
#include <string_view>

namespace routegate {

inline constexpr std::size_t chunkedRefeedMin = 5;

// True when `rest`, what the parser left of a chunked body, begins with a complete last-chunk
// line (after the line end of the chunk before it): the stop the parser cannot be fed past in
// small pieces.
inline bool stoppedAtLastChunk(std::string_view rest) {
  if (rest.substr(0, 2) == "\r\n") rest.remove_prefix(2);
  std::size_t zeros = 0;
  while (zeros < rest.size() && rest[zeros] == '0')
    ++zeros;
  if (zeros == 0) return false;
  if (zeros < rest.size()) {
    char c = rest[zeros];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hex) return false; // a chunk with a size after all
  }
  return rest.find("\r\n", zeros) != std::string_view::npos;
}

// Parser::put with that guard. `starved` belongs to the message being parsed and starts false.
template <class Parser>
std::size_t feedParser(Parser& p, net::const_buffer in, error_code& ec, bool& starved) {
  if (starved && in.size() < chunkedRefeedMin) {
    ec = boost::beast::http::error::need_more;
    return 0;
  }
  std::size_t n = p.put(in, ec);
  starved =
      ec == boost::beast::http::error::need_more && p.is_header_done() && p.chunked() &&
      stoppedAtLastChunk(std::string_view(static_cast<const char*>(in.data()) + n, in.size() - n));
  return n;
}

} // namespace routegate
