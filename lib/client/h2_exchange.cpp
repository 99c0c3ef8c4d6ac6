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
      w_->reusable = false;
      w_.reset();
    }
  }

private:
  std::unique_ptr<Wire> w_;
  error_code failure_;
};

} // namespace

Task<void> exchangeH2(std::unique_ptr<Wire> w, const Hop& hop, const Target& t, HopOutcome& out) {
  H2RequestHead head =
      h2RequestHead(hop.method, *hop.url, t.hostField, *hop.header, hop.body != nullptr);
  if (head.error) {
    out.cause = std::move(head.error);
    co_return;
  }
  H2Session& session = *w->conn->h2();
  H2Answer a = co_await session.send(*w, head.fields, hop.body);
  const ExchangeControl& x = *w->x;
  if (a.status == 0) {
    if (x.stopped())
      out.cause = x.failure(a.op, a.ec);
    else if (a.cause)
      out.cause = std::move(a.cause);
    else if (a.ec == net::error::eof)
      out.cause = Cause(a.unanswered ? ClientErrc::closedEarly : ClientErrc::unexpectedEof);
    else
      out.cause = x.failure(a.op, a.ec);
    out.retryable = w->reused && a.unanswered && session.bodyBytes() == 0 && !x.stopped();
    co_return;
  }
  out.response.emplace(
      answerOf(a.status, std::move(a.header), std::make_unique<H2Body>(std::move(w)), head.gzip));
}

} // namespace routegate::client
