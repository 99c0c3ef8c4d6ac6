#include "lib/client/response_parser.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>

namespace routegate::client {

std::size_t ResponseParser::feed(boost::asio::const_buffer in, error_code& ec) {
  // A head in pieces goes to the parser line by line, so that it refuses a bad line at once.
  if (!is_header_done())
    return feedHead(*this, scanner_,
                    std::string_view(static_cast<const char*>(in.data()), in.size()), ec);
  return feedParser(*this, in, ec, starved_);
}

std::size_t ResponseParser::take(bsv body, error_code& ec) {
  if (!sink_) {
    ec = boost::beast::http::error::need_buffer;
    return 0;
  }
  std::size_t n = std::min(room_, body.size());
  if (n > 0) {
    std::memcpy(sink_, body.data(), n);
    sink_ += n;
    room_ -= n;
  }
  if (n < body.size()) ec = boost::beast::http::error::need_buffer;
  return n;
}

} // namespace routegate::client
