#include "lib/client/http1_exchange.hpp"

#include "lib/base/recycled.hpp"
#include "lib/client/answer_limits.hpp"
#include "lib/client/connection_source.hpp"
#include "lib/client/gzip_body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace routegate::client {

namespace {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

constexpr auto tok = net::as_tuple(net::use_awaitable);

constexpr std::size_t kBodyChunk = copyBlockSize; // request body pieces, through a loop's block
constexpr std::size_t kInputLimit = kAnswerHeaderLimit + 2 * Wire::kReadChunk;
constexpr auto kContinueWait = 1s;

// The body of an answer as it comes off the wire (de-chunked by the parser).
class Http1Body final : public ResponseBody, public Recycled {
public:
  explicit Http1Body(std::unique_ptr<Wire> w) : w_(std::move(w)) {
    if (w_->parser->is_done()) finish();
  }
  ~Http1Body() override { close(); }

  Task<IoResult> read(std::span<char> buf) override {
    if (!w_ || buf.empty()) co_return IoResult{failure_, 0};
    auto& p = *w_->parser;
    for (;;) {
      if (w_->in.size() > 0) {
        p.lend(buf.data(), buf.size());
        error_code ec;
        std::size_t n = p.feed(w_->in.data(), ec);
        w_->in.consume(n);
        if (ec == bhttp::error::need_buffer) ec = {};
        std::size_t produced = buf.size() - p.room();
        if (ec && ec != bhttp::error::need_more) co_return fail(ec);
        if (p.is_done()) finish();
        if (produced > 0 || !w_) co_return IoResult{{}, produced};
        if (n > 0 && !ec) continue;
      }
      error_code ec = co_await w_->readMore();
      if (ec == net::error::eof) {
        p.put_eof(ec);
        if (ec) co_return fail(ec);
        w_->reusable = false;
        finish();
        co_return IoResult{};
      }
      if (ec) co_return fail(ec);
    }
  }

  // Parses the framing at hand (chunk sizes, the last chunk) without taking body bytes: ready
  // when body bytes wait in the buffer or the body has ended.
  bool ready() override {
    if (!w_) return true;
    auto& p = *w_->parser;
    while (w_->in.size() > 0) {
      p.lend(nullptr, 0);
      error_code ec;
      std::size_t n = p.feed(w_->in.data(), ec);
      w_->in.consume(n);
      if (ec == bhttp::error::need_buffer) return w_->in.size() > 0;
      if (ec && ec != bhttp::error::need_more) {
        fail(ec); // the next read reports it
        return true;
      }
      if (p.is_done()) {
        finish();
        return true;
      }
      if (ec || n == 0) break;
    }
    return false;
  }

  void close() override {
    if (w_) {
      w_->reusable = false;
      w_.reset();
    }
  }

private:
  void finish() {
    w_->giveBackOrClose();
    w_.reset();
  }
  IoResult fail(error_code ec) {
    failure_ = ec;
    w_->reusable = false;
    w_.reset();
    return IoResult{ec, 0};
  }

  std::unique_ptr<Wire> w_;
  error_code failure_;
};

// Writes the request body in chunked coding; the first piece goes out with `head`. When the
// source's length is known, the read after its last bytes gives the end at once, so the last
// piece, the last chunk (and for a small body the header block) leave in one write.
Task<Cause> writeBody(Wire& w, ByteSource& body, std::string_view head, std::uint64_t& bodyBytes) {
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  const ExchangeControl& x = *w.x;
  const std::optional<std::uint64_t> length = body.knownLength();
  // A body of known small size is read in no more than itself (and one byte to see its end).
  const std::size_t room =
      length ? static_cast<std::size_t>(std::min<std::uint64_t>(kBodyChunk, *length + 1))
             : kBodyChunk;
  Block buf = takeBlock(copyBlockSize);
  for (;;) {
    if (x.stopped()) co_return x.failure(ClientErrc::stopped, x.stopError());
    IoResult r = co_await body.read(std::span<char>(buf.get(), room));
    if (r.ec) co_return Cause(ClientErrc::requestBody, r.ec);
    std::size_t have = r.bytes;
    bool ended = r.bytes == 0;
    // The source says it is complete: read its end now, into the room left, rather than after
    // a write of its own.
    while (!ended && length && bodyBytes + have >= *length && have < room) {
      IoResult more = co_await body.read(std::span<char>(buf.get() + have, room - have));
      if (more.ec) co_return Cause(ClientErrc::requestBody, more.ec);
      if (more.bytes == 0) ended = true;
      have += more.bytes;
    }
    if (x.stopped()) co_return x.failure(ClientErrc::stopped, x.stopError());
    bodyBytes += have;
    char size[20];
    std::size_t len = 0;
    if (have) {
      char* end = std::to_chars(size, size + sizeof size - 2, have, 16).ptr;
      *end++ = '\r';
      *end++ = '\n';
      len = static_cast<std::size_t>(end - size);
    }
    std::array<net::const_buffer, 5> bufs{
        net::buffer(head), net::buffer(size, len), net::buffer(buf.get(), have),
        net::buffer(kCrlf.data(), have ? kCrlf.size() : 0),
        net::buffer(kLastChunk.data(), ended ? kLastChunk.size() : 0)};
    if (error_code ec = co_await w.write(bufs)) co_return x.failure(ClientErrc::write, ec);
    if (ended) co_return Cause{};
    head = {};
  }
}

// A failure sending the request or before its answer. Nothing of the request can have reached
// the server when a reused connection failed before any answer or body byte: then it may go
// again on a new connection.
HopOutcome ioFailure(const Wire& w, std::uint64_t bodyBytes, Cause cause) {
  return HopOutcome::failed(std::move(cause),
                            w.reused && w.received == 0 && bodyBytes == 0 && !w.x->stopped());
}

// A failure reading the header of the final answer.
HopOutcome headFailure(const Wire& w, std::uint64_t bodyBytes, AnswerHead& h) {
  const ExchangeControl& x = *w.x;
  if (h.malformed) return HopOutcome::failed(std::move(h.malformed));
  if (h.ec == net::error::eof && !x.stopped())
    return ioFailure(w, bodyBytes,
                     Cause(w.received == 0 ? ClientErrc::closedEarly : ClientErrc::unexpectedEof));
  return ioFailure(w, bodyBytes, x.failure(ClientErrc::read, h.ec));
}

// The answer, whose body reads on from `w`.
HopOutcome answer(std::unique_ptr<Wire> w, int status, bool gzip) {
  // Taken before the call: its arguments may be made in any order, and one of them takes `w`.
  Fields fields = std::move(w->parser->fields());
  return HopOutcome::answered(
      answerOf(status, std::move(fields), std::make_unique<Http1Body>(std::move(w)), gzip));
}

// With "Expect: 100-continue": the head, then the body once the server asks for it or has not
// answered within kContinueWait. The failure that ends the hop, or none: then `h` holds a final
// answer that came instead of "100 Continue" (its status 0 when the body went out).
Task<HopOutcome> sendAfterContinue(Wire& w, const Hop& hop, const Http1Head& head,
                                   std::uint64_t& bodyBytes, AnswerHead& h) {
  ExchangeControl& x = *w.x;
  std::array<net::const_buffer, 1> bufs{net::buffer(head.text)};
  if (error_code ec = co_await w.write(bufs))
    co_return ioFailure(w, bodyBytes, x.failure(ClientErrc::write, ec));
  x.armStep(kContinueWait);
  x.watch(w.conn.get());
  co_await w.conn->socket().async_wait(tcp::socket::wait_read, tok);
  bool answered = !x.stopped();
  if (x.stepExpired()) x.clearStep();
  if (x.stopped()) co_return ioFailure(w, bodyBytes, x.failure(ClientErrc::stopped, x.stopError()));
  x.armTotal();
  bool sendBody = true;
  if (answered) {
    h = co_await readAnswerHead(w, hop.method == "HEAD", true);
    if (h.ec)
      co_return HopOutcome::failed(h.malformed ? std::move(h.malformed)
                                               : x.failure(ClientErrc::read, h.ec));
    sendBody = h.status == 100;
  }
  if (sendBody) {
    Cause cause = co_await writeBody(w, *hop.body, {}, bodyBytes);
    if (cause) co_return ioFailure(w, bodyBytes, std::move(cause));
    h.status = 0;
  } else {
    w.reusable = false; // the announced body never went out
  }
  co_return HopOutcome{};
}

} // namespace

Wire::Wire(ExchangePtr exchange) : x(std::move(exchange)), in(kInputLimit) {}

Wire::~Wire() {
  if (conn) x->unwatch(conn.get());
}

Task<error_code> Wire::readMore() {
  if (x->stopped()) co_return x->stopError();
  std::size_t room = std::min(kReadChunk, in.max_size() - in.size());
  if (room == 0) co_return bhttp::error::header_limit;
  x->watch(conn.get());
  auto r = co_await conn->readSome(in.prepare(room));
  if (x->stopped() && r.ec) co_return x->stopError();
  if (r.ec) co_return r.ec;
  in.commit(r.bytes);
  received += r.bytes;
  co_return error_code{};
}

Task<error_code> Wire::write(std::span<const net::const_buffer> bufs) {
  if (x->stopped()) co_return x->stopError();
  x->watch(conn.get());
  auto r = co_await conn->write(bufs);
  if (x->stopped() && r.ec) co_return x->stopError();
  co_return r.ec;
}

Task<IoResult> Wire::readSome(std::span<char> buf) {
  if (x->stopped()) co_return IoResult{x->stopError(), 0};
  x->watch(conn.get());
  auto r = co_await conn->readSome(net::buffer(buf.data(), buf.size()));
  if (x->stopped() && r.ec) r.ec = x->stopError();
  received += r.bytes;
  co_return r;
}

bool Wire::hasUnreadInput() const { return in.size() > 0; }

void Wire::giveBackOrClose() {
  if (!conn) return;
  x->unwatch(conn.get());
  bool done = conn->h2() ? conn->h2()->idle()
                         : parser && parser->is_done() && parser->keep_alive() && in.size() == 0;
  if (reusable && target && !target->poolKey.empty() && done && !x->stopped() &&
      (!conn->isTls() || conn->tlsDrained()))
    giveBack(target->poolKey, std::move(conn));
  conn.reset();
}

Task<AnswerHead> readAnswerHead(Wire& w, bool head, bool stopAt100) {
  for (;;) {
    w.parser.emplace();
    w.parser->header_limit(static_cast<std::uint32_t>(kAnswerHeaderLimit));
    w.parser->body_limit(boost::none);
    if (head) w.parser->skip(true);
    while (!w.parser->is_header_done()) {
      if (w.in.size() > 0) {
        error_code ec;
        std::size_t n = w.parser->feed(w.in.data(), ec);
        w.in.consume(n);
        if (w.parser->is_header_done()) break;
        if (ec == bhttp::error::header_limit)
          co_return AnswerHead{0, ec, Cause(ClientErrc::headerTooLarge)};
        if (ec && ec != bhttp::error::need_more)
          co_return AnswerHead{0, ec, Cause(ClientErrc::malformed, ec)};
        if (n > 0) continue;
      }
      error_code ec = co_await w.readMore();
      if (ec == bhttp::error::header_limit)
        co_return AnswerHead{0, ec, Cause(ClientErrc::headerTooLarge)};
      if (ec) co_return AnswerHead{0, ec, {}};
    }
    int status = w.parser->status();
    if (status >= 100 && status < 200 && status != 101) {
      if (status == 100 && stopAt100) co_return AnswerHead{100, {}, {}};
      continue;
    }
    co_return AnswerHead{status, {}, {}};
  }
}

Task<HopOutcome> exchangeHttp1(std::unique_ptr<Wire> w, const Hop& hop, const Http1Head& head) {
  w->reusable = head.keepAlive;
  std::uint64_t bodyBytes = 0;
  AnswerHead h;
  if (hop.body && head.expectContinue) {
    HopOutcome failed = co_await sendAfterContinue(*w, hop, head, bodyBytes, h);
    if (failed.cause) co_return failed;
  } else if (hop.body) {
    Cause cause = co_await writeBody(*w, *hop.body, head.text, bodyBytes);
    if (cause) co_return ioFailure(*w, bodyBytes, std::move(cause));
  } else {
    std::array<net::const_buffer, 1> bufs{net::buffer(head.text)};
    if (error_code ec = co_await w->write(bufs))
      co_return ioFailure(*w, bodyBytes, w->x->failure(ClientErrc::write, ec));
  }
  if (h.status == 0) {
    h = co_await readAnswerHead(*w, hop.method == "HEAD", false);
    if (h.ec) co_return headFailure(*w, bodyBytes, h);
  }
  co_return answer(std::move(w), h.status, head.gzip);
}

} // namespace routegate::client
