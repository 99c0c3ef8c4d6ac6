#pragma once
// Incremental parsing of one request at a time: request line and header block into a Request,
// then the body (Content-Length or chunked) into caller buffers. No I/O of its own.
#include "lib/base/head_scanner.hpp"
#include "lib/http/request.hpp"

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace routegate::http {

// Request line and header block together may take at most this many bytes.
inline constexpr std::size_t maxHeaderBytes = 1048576 + 4096;

enum class ParseStatus {
  needMore,   // all input used (or kept for later); give more
  headerDone, // header complete; the body, if any, follows
  bodyData,   // produced body bytes (output full or input used up)
  done,       // the message is complete
  tooLarge,   // request line and header block over maxHeaderBytes
  bad,        // malformed or refused request
};

class RequestParser {
public:
  // Starts a new message whose header is written into `out` (which must be cleared by the
  // caller); `out.remoteAddress`, `out.body` and `out.watch` are left alone.
  void start(Request& out);

  // Header phase. Consumes what it parsed from `in` (`consumed`); with needMore the caller keeps
  // the rest and presents it again with more bytes appended.
  ParseStatus parseHeader(std::string_view in, std::size_t& consumed);

  // Body phase: copies body bytes from `in` into `out`. Returns bodyData with `produced` > 0,
  // done at the end of the body, needMore when `in` holds no further body byte yet.
  ParseStatus parseBody(std::string_view in, std::span<char> out, std::size_t& consumed,
                        std::size_t& produced);

  bool done() const { return parser_ && parser_->is_done(); }
  bool hasBody() const { return hasBody_; }
  // Bytes of a Content-Length body still to come (nullopt when chunked or no length).
  std::optional<std::uint64_t> remainingLength() const;
  // Connection rules of the request itself: HTTP/1.1 unless "close", HTTP/1.0 only with
  // "keep-alive".
  bool keepAlive() const { return parser_->keep_alive(); }
  bool expectsContinue() const { return expectContinue_; }

private:
  class Impl : public boost::beast::http::basic_parser<true> {
  public:
    explicit Impl(RequestParser& owner) : owner_(owner) {}

  private:
    using field = boost::beast::http::field;
    using verb = boost::beast::http::verb;
    using bsv = boost::beast::string_view;
    void on_request_impl(verb, bsv method, bsv target, int version, error_code& ec) override;
    void on_response_impl(int, bsv, int, error_code&) override {}
    void on_field_impl(field f, bsv name, bsv value, error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(bsv body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, bsv, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, bsv body, error_code& ec) override;
    void on_finish_impl(error_code&) override {}

    RequestParser& owner_;
  };

  std::size_t copyBody(std::string_view body, error_code& ec);

  std::optional<Impl> parser_;
  Request* out_ = nullptr;
  HeadScanner scanner_{HeadScanner::Kind::request};
  std::size_t headerBytes_ = 0;
  bool chunkStarved_ = false;
  std::span<char> sink_;
  std::size_t produced_ = 0;
  int hostCount_ = 0;
  bool sawLength_ = false;
  bool sawTransferEncoding_ = false;
  bool lastCodingChunked_ = false;
  bool expectContinue_ = false;
  bool hasBody_ = false;
  bool inTrailer_ = false;
};

// Splits a request-target into the request's url (path and query); false when it is neither
// origin-form, absolute-form nor "*", or its path holds a malformed escape.
bool parseTarget(std::string_view target, UrlPath& url);

} // namespace routegate::http
