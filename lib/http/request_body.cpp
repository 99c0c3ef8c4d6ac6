/*
 * Hands the request body to its reader: bytes already buffered go through the parser first, and
 * the socket is read only when they yield nothing. start resets the state for each request and
 * must come before read. A failure is kept and returned by later reads, while zero bytes without
 * an error means the end, or an empty buf.
 */
#include "lib/http/request_body.hpp"

#include "lib/http/response_writer.hpp"

#include <boost/beast/http/error.hpp>

namespace routegate::http {

void RequestBody::start(const ResponseWriter* writer) {
  writer_ = writer;
  failed_ = {};
  has_ = parser_.hasBody();
  ended_ = parser_.done();
  declared_ = has_ ? parser_.remainingLength() : std::nullopt;
  expectContinue_ = parser_.expectsContinue() && !ended_;
  continueSent_ = false;
}

// The guard makes onEnd_ run at most once per body.
void RequestBody::ended() {
  if (ended_) return;
  ended_ = true;
  if (onEnd_) onEnd_();
}

bool RequestBody::ready() {
  if (failed_ || ended_) return true;
  // Bytes of a body of known length are bytes of the body; a chunked body's may be framing only.
  return !in_.empty() && parser_.remainingLength().has_value() && !awaitingContinue();
}

Task<IoResult> RequestBody::read(std::span<char> buf) {
  if (failed_) co_return IoResult{failed_, 0};
  if (ended_) co_return IoResult{};
  if (buf.empty()) co_return IoResult{};
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    // Once the response header is out, an interim line would land inside the response.
    if (!(writer_ && writer_->headerSent())) {
      iovec line = ioPiece(continueLine.data(), continueLine.size());
      if (error_code ec = co_await writeAll(*socket_, std::span<iovec>(&line, 1))) {
        failed_ = ec;
        co_return IoResult{ec, 0};
      }
    }
  }
  for (;;) {
    if (!in_.empty()) {
      std::size_t consumed = 0, produced = 0;
      ParseStatus st = parser_.parseBody(in_.data(), buf, consumed, produced);
      in_.consume(consumed);
      if (st == ParseStatus::bad) {
        failed_ = boost::beast::http::error::bad_chunk;
        co_return IoResult{failed_, 0};
      }
      // The end is announced before the last bytes are returned; the read after them gives zero.
      if (parser_.done()) ended();
      if (produced > 0) co_return IoResult{{}, produced};
      if (ended_) co_return IoResult{};
    }
    // Reached also when the input held only framing, since returning zero bytes would look like
    // the end.
    IoResult r = co_await fill(*socket_, in_);
    if (r.ec || r.bytes == 0) {
      failed_ = r.ec ? r.ec : boost::beast::http::error::partial_message;
      if (failed_ == net::error::no_buffer_space)
        failed_ = boost::beast::http::error::buffer_overflow;
      co_return IoResult{failed_, 0};
    }
  }
}

Task<bool> RequestBody::drain(std::size_t limit) {
  if (ended_) co_return true;
  if (failed_) co_return false;
  char scratch[2048];
  std::size_t dropped = 0;
  while (!ended_) {
    // Checked between reads, so a limit of 3000 can drop up to 4096 bytes; a body that ends on the
    // read that passes the limit still counts as drained.
    if (dropped >= limit) co_return false;
    IoResult r = co_await read(std::span<char>(scratch, sizeof scratch));
    if (r.ec) co_return false;
    dropped += r.bytes;
  }
  co_return true;
}

} // namespace routegate::http
