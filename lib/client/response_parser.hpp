#pragma once
// The parser of an answer header and its body framing. Fields go straight into canonical
// `Fields`, and body bytes into the space the reader lends for each call (none lent: the
// parser stops before the body with "need buffer", having parsed the framing in front of it).
#include "lib/base/chunked_feed.hpp"
#include "lib/base/fields.hpp"
#include "lib/base/head_scanner.hpp"
#include "lib/base/known_field_names.hpp"

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>

namespace routegate::client {

class ResponseParser final : public boost::beast::http::basic_parser<false> {
public:
  int status() const { return status_; }
  Fields& fields() { return fields_; }

  // Lends `size` bytes at `data` for the body bytes of the next put().
  void lend(char* data, std::size_t size) {
    sink_ = data;
    room_ = size;
  }
  // Of the space lent, what the body did not fill.
  std::size_t room() const { return room_; }
  // put(), fed so that a last chunk split across reads cannot trip the parser, and so that a
  // head that can no longer become a valid one is refused at once, however it was split.
  std::size_t feed(boost::asio::const_buffer in, boost::system::error_code& ec);

private:
  using error_code = boost::system::error_code;
  using bsv = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, bsv, bsv, int, error_code&) override {}
  void on_response_impl(int code, bsv, int, error_code&) override { status_ = code; }
  void on_field_impl(boost::beast::http::field f, bsv name, bsv value, error_code&) override {
    if (std::string_view known = knownFieldName(f); !known.empty())
      fields_.add(known, value);
    else
      fields_.add(CanonicalName(name).view(), value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(bsv body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, bsv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, bsv body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(bsv body, error_code& ec);

  HeadScanner scanner_{HeadScanner::Kind::response};
  Fields fields_;
  int status_ = 0;
  char* sink_ = nullptr;
  std::size_t room_ = 0;
  bool starved_ = false;
};

} // namespace routegate::client
