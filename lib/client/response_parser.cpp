#include "lib/client/response_parser.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>

namespace routegate::client {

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
