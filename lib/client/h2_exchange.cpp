/*
 * Runs one request as a stream on the connection's session and turns the result into an outcome
 * for the hop. The wire stays with exchangeH2() until the answer's header is in, then moves into
 * the body reader, which holds it until the body ends, fails or is closed. A status of 0 marks an
 * exchange without an answer, which is sorted into a cause and a retry verdict.
 */
#include "lib/client/h2_exchange.hpp"

#include "lib/base/recycled.hpp"
#include "lib/client/gzip_body.hpp"
#include "lib/client/request_head.hpp"

namespace routegate::client {

namespace {

// The body of an answer on an HTTP/2 stream, read through the connection's session.
class H2Body final : public ResponseBody, public Recycled {
public:
  explicit H2Body(std::unique_ptr<Wire> w) : w_(std::move(w)) {}
  ~H2Body() override { close(); }

  Task<IoResult> read(std::span<char> buf) override {
    if (!w_ || buf.empty()) co_return IoResult{failure_, 0};
    IoResult r = co_await w_->conn->h2()->read(*w_, buf);
    if (r.ec) {
      failure_ = r.ec;
      close();
    } else if (r.bytes == 0) {
      w_->giveBackOrClose();
      w_.reset();
    }
    co_return r;
  }

  bool ready() override { return !w_ || w_->conn->h2()->ready(); }

  void close() override {
    if (w_) {
      // Bytes of the answer may still be on their way, so a body dropped before its end rules out
      // reuse of the connection.
      w_->reusable = false;
      w_.reset();
    }
  }

private:
  std::unique_ptr<Wire> w_;
  error_code failure_;
};

// Why the stream brought no answer.
HopOutcome unanswered(const Wire& w, const H2Session& session, H2Answer& a) {
  const ExchangeControl& x = *w.x;
  // A retry needs a reused connection, no answer begun and no byte taken from the body source:
  // once a first piece of 16,384 bytes has been read, the verdict is false.
  const bool retryable = w.reused && a.unanswered && session.bodyBytes() == 0 && !x.stopped();
  // Checked first, because stopping an exchange also makes its I/O fail, and that error would hide
  // the real reason.
  if (x.stopped()) return HopOutcome::failed(x.failure(a.op, a.ec), retryable);
  if (a.cause) return HopOutcome::failed(std::move(a.cause), retryable);
  if (a.ec == net::error::eof)
    return HopOutcome::failed(
        Cause(a.unanswered ? ClientErrc::closedEarly : ClientErrc::unexpectedEof), retryable);
  return HopOutcome::failed(x.failure(a.op, a.ec), retryable);
}

} // namespace

Task<HopOutcome> exchangeH2(std::unique_ptr<Wire> w, const Hop& hop, const Target& t) {
  H2RequestHead head =
      h2RequestHead(hop.method, *hop.url, t.hostField, *hop.header, hop.body != nullptr);
  if (head.error) co_return HopOutcome::failed(std::move(head.error));
  H2Session& session = *w->conn->h2();
  H2Answer a = co_await session.send(*w, head.fields, hop.body);
  if (a.status == 0) co_return unanswered(*w, session, a);
  co_return HopOutcome::answered(
      answerOf(a.status, std::move(a.header), std::make_unique<H2Body>(std::move(w)), head.gzip));
}

} // namespace routegate::client
