#include "lib/client/response_parser.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>

namespace routegate::client {

std::size_t ResponseParser::feed(boost::asio::const_buffer in, error_code& ec) {
  std::size_t n = http::feedParser(*this, in, ec, starved_);
  if (ec == boost::beast::http::error::need_more && !is_header_done()) {
    // (The parser may have taken whole lines already; they are looked at too.)
    auto v = scanner_.scan(std::string_view(static_cast<const char*>(in.data()), in.size()));
    scanner_.consumed(n);
    if (v != http::HeadScanner::Verdict::prefix) ec = boost::beast::http::error::bad_line_ending;
  }
  return n;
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
