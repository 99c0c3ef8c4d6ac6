// The client's exchange: connections (pooled, dialled, tunnelled, TLS), the request on the wire,
// the answer parsed with Beast over a bounded buffer, redirects and the one total time limit.
// A TLS connection whose server picks HTTP/2 carries the exchange as one HTTP/2 stream instead
// (h2_session). All Beast templates of the client live in this file.
#include "lib/client/client.hpp"

#include "lib/base/ascii.hpp"
#include "lib/base/base64.hpp"
#include "lib/base/quote.hpp"
#include "lib/client/certificate_check.hpp"
#include "lib/client/field_value.hpp"
#include "lib/client/gzip_body.hpp"
#include "lib/client/h2_request.hpp"
#include "lib/client/h2_session.hpp"
#include "lib/client/pool.hpp"
#include "lib/client/proxy_config.hpp"
#include "lib/client/response_parser.hpp"
#include "lib/client/url_redact.hpp"
#include "lib/base/block_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/socket.h>
#include <sys/uio.h>
#include <vector>
#include <unistd.h>

namespace routegate::client {

namespace {

namespace bhttp = boost::beast::http;
namespace ssl = net::ssl;
namespace urls = boost::urls;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto tok = net::as_tuple(net::use_awaitable);

constexpr std::size_t kHeaderLimit = 1 << 20;   // a bigger answer header block is malformed
constexpr std::size_t kReadChunk = 16 * 1024;   // socket reads
constexpr std::size_t kBodyChunk = 16 * 1024;   // request body pieces
constexpr std::size_t kInputLimit = kHeaderLimit + 2 * kReadChunk;
constexpr std::size_t kDrainLimit = 2048;       // redirect bodies read to reuse the connection
constexpr int kMaxRequests = 10;
constexpr int kKeepAliveSeconds = 30;
constexpr auto kConnectLimit = 30s;
constexpr auto kHandshakeLimit = 10s;
constexpr auto kContinueWait = 1s;

constexpr std::string_view kCanceled = "request canceled";
constexpr std::string_view kDeadlineExceeded = "time limit exceeded";
constexpr std::string_view kNoHost = "no Host in request URL";
constexpr std::string_view kHeaderTooLarge = "malformed HTTP response: header block too large";
constexpr std::string_view kClosedEarly = "server closed the connection before answering";
constexpr std::string_view kUnexpectedEof = "malformed HTTP response: unexpected EOF";
constexpr std::string_view kNoH2Session = "http2: cannot make a session";

const std::array<std::string_view, 6> kSensitiveFields = {
    "Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Proxy-Authorization",
    "Proxy-Authenticate"};

// Offered on every handshake; the server's pick decides the protocol of the connection.
constexpr unsigned char kAlpnProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

ssl::context& tlsContext() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_verify_mode(ssl::verify_peer);
    c.set_default_verify_paths();
    SSL_CTX_set_alpn_protos(c.native_handle(), kAlpnProtocols, sizeof kAlpnProtocols);
    return c;
  }();
  return ctx;
}

bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// The host to connect to: decoded, IPv6 without brackets.
std::string hostOf(const urls::url_view& u) {
  if (u.host_type() == urls::host_type::ipv6) return std::string(u.encoded_host_address());
  return u.host_address();
}

// ---------------------------------------------------------------------------------------------

using TlsStream = ssl::stream<tcp::socket>;

class Connection {
public:
  Connection(tcp::socket socket, bool v6) : plain_(std::move(socket)), v6_(v6) {}
  Connection(std::unique_ptr<TlsStream> tls, bool v6, std::unique_ptr<H2Session> h2)
      : plain_(tls->get_executor()), tls_(std::move(tls)), h2_(std::move(h2)), v6_(v6) {}

  tcp::socket& socket() { return tls_ ? tls_->next_layer() : plain_; }
  bool v6() const { return v6_; }
  bool isTls() const { return tls_ != nullptr; }
  void cancel() {
    error_code ec;
    socket().cancel(ec);
  }

  // No decrypted or undecrypted input waits inside the TLS layer.
  bool tlsDrained() const {
    SSL* s = tls_->native_handle();
    return !SSL_has_pending(s) && BIO_ctrl_pending(SSL_get_rbio(s)) == 0;
  }
  std::unique_ptr<TlsStream>& tls() { return tls_; }
  // Set when the server picked HTTP/2 in the handshake.
  H2Session* h2() const { return h2_.get(); }
  std::unique_ptr<H2Session>& h2Session() { return h2_; }

  bool serverPickedH2() const {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(tls_->native_handle(), &proto, &len);
    return std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) == "h2";
  }
  void setH2(std::unique_ptr<H2Session> s) { h2_ = std::move(s); }

  Task<error_code> handshake(const std::string& host) {
    tls_ = std::make_unique<TlsStream>(std::move(plain_), tlsContext());
    if (!expectPeerName(tls_->native_handle(), host)) co_return net::error::invalid_argument;
    // Shared with the callback, which lives as long as the stream (also in the pool).
    refusal_ = std::make_shared<std::string>();
    tls_->set_verify_callback([refusal = refusal_, host](bool ok, ssl::verify_context &v) {
      if (!ok && refusal->empty()) *refusal = certificateFault(v.native_handle(), host);
      return ok;
    });
    auto [hec] = co_await tls_->async_handshake(ssl::stream_base::client, tok);
    co_return hec;
  }
  // Why the handshake refused the server's certificate; empty when it did not.
  std::string_view refusal() const {
    return refusal_ ? std::string_view(*refusal_) : std::string_view();
  }

  Task<IoResult> readSome(net::mutable_buffer b) {
    if (tls_) {
      auto [ec, n] = co_await tls_->async_read_some(b, tok);
      co_return IoResult{ec, n};
    }
    auto [ec, n] = co_await plain_.async_read_some(b, tok);
    co_return IoResult{ec, n};
  }

  Task<IoResult> write(std::span<const net::const_buffer> bufs) {
    if (tls_) {
      auto [ec, n] = co_await net::async_write(*tls_, bufs, tok);
      co_return IoResult{ec, n};
    }
    // Mostly the socket takes all of it at once: then there is no operation for the reactor
    // and no completion to go through the scheduler.
    std::vector<net::const_buffer> rest;
    std::size_t sent = 0;
    if (error_code ec; trySend(bufs, sent, rest, ec)) co_return IoResult{ec, sent};
    auto [ec, n] = co_await net::async_write(plain_, rest, tok);
    co_return IoResult{ec, sent + n};
  }

private:
  // One non-blocking sendmsg of `bufs`: true when all went out or sending failed; otherwise
  // `rest` holds what is left.
  bool trySend(std::span<const net::const_buffer> bufs, std::size_t& sent,
               std::vector<net::const_buffer>& rest, error_code& ec) {
    constexpr std::size_t maxPieces = 16;
    if (bufs.size() > maxPieces) {
      rest.assign(bufs.begin(), bufs.end());
      return false;
    }
    std::array<iovec, maxPieces> iov{};
    std::size_t total = 0;
    for (std::size_t i = 0; i < bufs.size(); ++i) {
      iov[i] = {const_cast<void*>(bufs[i].data()), bufs[i].size()};
      total += bufs[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = bufs.size();
    ssize_t n;
    do {
      n = ::sendmsg(plain_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return true;
      }
      n = 0;
    }
    sent = static_cast<std::size_t>(n);
    if (sent == total) return true;
    std::size_t skip = sent;
    for (const auto& b : bufs) {
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      rest.push_back(b + skip);
      skip = 0;
    }
    return false;
  }

  tcp::socket plain_;
  std::unique_ptr<TlsStream> tls_;
  std::unique_ptr<H2Session> h2_;
  std::shared_ptr<std::string> refusal_;
  bool v6_;
};

// What one exchange shares across its hops and its answer body: the total deadline, the
// cancellation from outside, and the I/O to stop when either fires. Everything runs on the
// executor of the coroutine that called send().
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
  Exchange(net::any_io_executor exec, std::optional<Clock::time_point> deadline)
      : exec_(std::move(exec)), deadline_(deadline), timer_(exec_) {}
  ~Exchange() {
    if (slot_.is_connected()) slot_.clear();
  }

  const net::any_io_executor& executor() const { return exec_; }

  void attach(net::cancellation_slot slot) {
    slot_ = slot;
    if (!slot_.is_connected()) return;
    std::weak_ptr<Exchange> weak = weak_from_this();
    slot_.assign([weak](net::cancellation_type) {
      if (auto self = weak.lock()) {
        self->cancelled_ = true;
        self->cancelIo();
      }
    });
  }

  // The total limit; a step limit (connect, handshake, waiting for "100 Continue") ends only
  // the step, unless the total limit comes first.
  void armTotal() {
    if (deadline_) {
      arm(*deadline_, true);
    } else {
      ++gen_;
      timer_.cancel();
    }
  }
  void armStep(Clock::duration d) {
    auto at = Clock::now() + d;
    if (deadline_ && *deadline_ <= at) arm(*deadline_, true);
    else arm(at, false);
  }

  bool stopped() const { return cancelled_ || timedOut_ || stepExpired_; }
  bool cancelled() const { return cancelled_; }
  bool timedOut() const { return timedOut_; }
  bool stepExpired() const { return stepExpired_; }
  void clearStep() { stepExpired_ = false; }
  bool deadlinePassed() const { return timedOut_ || (deadline_ && Clock::now() >= *deadline_); }

  void setConnection(Connection* c) { conn_ = c; }
  void forget(Connection* c) {
    if (conn_ == c) conn_ = nullptr;
  }
  void setWaiter(net::steady_timer* w) { waiter_ = w; }

  // The error an operation reports after the exchange was stopped from outside.
  error_code stopError() const {
    return cancelled_ ? net::error::operation_aborted : error_code(net::error::timed_out);
  }

private:
  void arm(Clock::time_point at, bool total) {
    unsigned gen = ++gen_;
    timer_.expires_at(at);
    std::weak_ptr<Exchange> weak = weak_from_this();
    timer_.async_wait([weak, gen, total](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || gen != self->gen_) return;
      (total ? self->timedOut_ : self->stepExpired_) = true;
      self->cancelIo();
    });
  }
  void cancelIo() {
    if (conn_) conn_->cancel();
    if (waiter_) waiter_->cancel();
  }

  net::any_io_executor exec_;
  std::optional<Clock::time_point> deadline_;
  net::steady_timer timer_;
  unsigned gen_ = 0;
  bool cancelled_ = false, timedOut_ = false, stepExpired_ = false;
  Connection* conn_ = nullptr;
  net::steady_timer* waiter_ = nullptr;
  net::cancellation_slot slot_;
};

using ExchangePtr = std::shared_ptr<Exchange>;

// The idle connections that the pool lists, as the sockets of the event loop that used them
// last: taken back on that loop they need no system call (no re-registration with epoll, no
// mode change); another loop takes the descriptor over. TLS streams cannot change loops: they
// are pinned here and only taken back on this loop. One per io_context; when the context goes,
// its sockets leave its reactor while it still runs and stay in the pool as bare descriptors,
// and its TLS streams are closed.
class Parking final : public Pool::Owner {
public:
  // A TLS stream with its HTTP/2 session, when it speaks HTTP/2.
  struct ParkedTls {
    std::unique_ptr<TlsStream> tls;
    std::unique_ptr<H2Session> h2;
  };

  // Keeps the connection in `c` (moved from) unless the context is going away.
  bool parkTls(ParkedTls& c) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    parkedTls_.push_back(std::move(c));
    return true;
  }

  // The TLS connection `fd`, when it belongs to `exec`; otherwise it is closed.
  ParkedTls takeTls(int fd, const net::any_io_executor& exec) {
    ParkedTls c;
    std::lock_guard lock(mutex_);
    auto it = findTls(fd);
    if (it == parkedTls_.end()) return c;
    c = std::move(*it);
    parkedTls_.erase(it);
    if (c.tls->get_executor() != exec) c = ParkedTls{};
    return c;
  }

  // Keeps `s` unless the context is going away (then `s` is left to its caller).
  bool park(tcp::socket&& s) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    parked_.push_back(std::move(s));
    return true;
  }

  // The connection `fd` as a socket of `exec`, or nullopt when it could not be had. Sockets of
  // the owner's context are released and destroyed under the lock only, so that the context
  // cannot shut down meanwhile.
  std::optional<tcp::socket> take(int fd, bool v6, const net::any_io_executor& exec) {
    std::unique_lock lock(mutex_);
    int raw = -1;
    if (auto it = find(fd); it != parked_.end()) {
      if (it->get_executor() == exec) {
        tcp::socket s = std::move(*it);
        parked_.erase(it);
        return s;
      }
      error_code ec;
      raw = it->release(ec); // leaves the owner's reactor
      parked_.erase(it);
      if (ec) return std::nullopt;
    } else if (auto b = std::find(bare_.begin(), bare_.end(), fd); b != bare_.end()) {
      raw = fd;
      bare_.erase(b);
    } else {
      return std::nullopt;
    }
    lock.unlock();
    tcp::socket mine(exec);
    error_code ec;
    mine.assign(v6 ? tcp::v6() : tcp::v4(), raw, ec);
    if (ec) {
      ::close(raw);
      return std::nullopt;
    }
    return mine;
  }

  void discard(int fd) override {
    std::lock_guard lock(mutex_);
    if (auto it = find(fd); it != parked_.end()) {
      parked_.erase(it);
    } else if (auto t = findTls(fd); t != parkedTls_.end()) {
      parkedTls_.erase(t); // closes the socket; no TLS shutdown for an idle connection
    } else if (auto b = std::find(bare_.begin(), bare_.end(), fd); b != bare_.end()) {
      bare_.erase(b);
      ::close(fd);
    }
  }

  // The context is going away: its sockets become bare descriptors, its TLS streams leave the
  // pool and are closed (after that, so that no descriptor number in the pool is reused).
  void handBack() {
    std::vector<ParkedTls> tls;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (auto& s : parked_) {
        int fd = s.native_handle();
        error_code ec;
        s.release(ec);
        if (!ec) bare_.push_back(fd);
      }
      parked_.clear();
      tls.swap(parkedTls_);
    }
    if (!tls.empty()) Pool::process().dropPinned(this);
  }

private:
  std::vector<tcp::socket>::iterator find(int fd) {
    return std::find_if(parked_.begin(), parked_.end(),
                        [fd](tcp::socket& s) { return s.native_handle() == fd; });
  }
  std::vector<ParkedTls>::iterator findTls(int fd) {
    return std::find_if(parkedTls_.begin(), parkedTls_.end(), [fd](const ParkedTls& c) {
      return c.tls->next_layer().native_handle() == fd;
    });
  }

  std::mutex mutex_;
  bool closed_ = false;
  std::vector<tcp::socket> parked_;
  std::vector<ParkedTls> parkedTls_;
  std::vector<int> bare_;
};

class ParkingService final : public net::execution_context::service {
public:
  static inline net::execution_context::id id;
  explicit ParkingService(net::execution_context& ctx)
      : service(ctx), parking_(std::make_shared<Parking>()) {}

  // Made when the context parks its first connection: its sockets exist by then, so the
  // reactor shuts down after this service.
  static const std::shared_ptr<Parking>& of(const net::any_io_executor& exec) {
    return net::use_service<ParkingService>(net::query(exec, net::execution::context)).parking_;
  }
  static const Parking* existing(const net::any_io_executor& exec) {
    auto& ctx = net::query(exec, net::execution::context);
    if (!net::has_service<ParkingService>(ctx)) return nullptr;
    return net::use_service<ParkingService>(ctx).parking_.get();
  }

private:
  void shutdown() override { parking_->handBack(); }

  std::shared_ptr<Parking> parking_;
};

// One connection with its parser and input buffer, for one request and its answer. Also the
// transport of an HTTP/2 session, under the same stop rules.
struct Wire final : H2Transport {
  explicit Wire(ExchangePtr x) : x(std::move(x)) {}
  ~Wire() override {
    if (conn) x->forget(conn.get());
  }

  ExchangePtr x;
  std::unique_ptr<Connection> conn;
  boost::beast::basic_flat_buffer<PoolAllocator<char>> in{kInputLimit};
  std::optional<ResponseParser> parser;
  std::string poolKey; // empty: never pooled
  bool reused = false;
  bool reusable = true;
  std::uint64_t received = 0;

  // Reads more input; eof and failures as error codes.
  Task<error_code> readMore() {
    if (x->stopped()) co_return x->stopError();
    std::size_t room = std::min(kReadChunk, in.max_size() - in.size());
    if (room == 0) co_return bhttp::error::header_limit;
    x->setConnection(conn.get());
    auto r = co_await conn->readSome(in.prepare(room));
    if (x->stopped() && r.ec) co_return x->stopError();
    if (r.ec) co_return r.ec;
    in.commit(r.bytes);
    received += r.bytes;
    co_return error_code{};
  }

  Task<error_code> write(std::span<const net::const_buffer> bufs) override {
    if (x->stopped()) co_return x->stopError();
    x->setConnection(conn.get());
    auto r = co_await conn->write(bufs);
    if (x->stopped() && r.ec) co_return x->stopError();
    co_return r.ec;
  }

  Task<IoResult> readSome(std::span<char> buf) override {
    if (x->stopped()) co_return IoResult{x->stopError(), 0};
    x->setConnection(conn.get());
    auto r = co_await conn->readSome(net::buffer(buf.data(), buf.size()));
    if (x->stopped() && r.ec) r.ec = x->stopError();
    received += r.bytes;
    co_return r;
  }

  // Gives the connection back to the pool when its answer is complete and nothing follows.
  void release() {
    if (!conn) return;
    x->forget(conn.get());
    bool done = conn->h2() ? conn->h2()->idle()
                           : parser && parser->is_done() && parser->keep_alive() && in.size() == 0;
    if (reusable && !poolKey.empty() && done && !x->stopped() &&
        (!conn->isTls() || conn->tlsDrained())) {
      const auto& parking = ParkingService::of(x->executor());
      int fd = conn->socket().native_handle();
      bool v6 = conn->v6();
      if (conn->isTls()) {
        Parking::ParkedTls parked{std::move(conn->tls()), std::move(conn->h2Session())};
        if (parking->parkTls(parked))
          Pool::process().put(poolKey, Pool::Idle{fd, v6, parking, true});
      } else if (parking->park(std::move(conn->socket()))) {
        Pool::process().put(poolKey, Pool::Idle{fd, v6, parking});
      }
    }
    conn.reset();
  }
};

// Reads one answer header; skips interim answers except a "100 Continue" when `stopAt100`.
// Gives the final status, 100 for a "100 Continue", or a failure.
struct HeaderOutcome {
  int status = 0;
  error_code ec;
  std::string cause; // for malformed answers
};

Task<HeaderOutcome> readHeader(Wire& w, bool head, bool stopAt100) {
  for (;;) {
    w.parser.emplace();
    w.parser->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    w.parser->body_limit(boost::none);
    if (head) w.parser->skip(true);
    while (!w.parser->is_header_done()) {
      if (w.in.size() > 0) {
        error_code ec;
        std::size_t n = w.parser->feed(w.in.data(), ec);
        w.in.consume(n);
        if (w.parser->is_header_done()) break;
        if (ec == bhttp::error::header_limit) co_return HeaderOutcome{0, ec, std::string(kHeaderTooLarge)};
        if (ec && ec != bhttp::error::need_more)
          co_return HeaderOutcome{0, ec, "malformed HTTP response: " + ec.message()};
        if (n > 0) continue;
      }
      error_code ec = co_await w.readMore();
      if (ec == bhttp::error::header_limit) co_return HeaderOutcome{0, ec, std::string(kHeaderTooLarge)};
      if (ec) co_return HeaderOutcome{0, ec, {}};
    }
    int status = w.parser->status();
    if (status >= 100 && status < 200 && status != 101) {
      if (status == 100 && stopAt100) co_return HeaderOutcome{100, {}, {}};
      continue;
    }
    co_return HeaderOutcome{status, {}, {}};
  }
}

// The body of an answer as it comes off the wire (de-chunked by the parser).
class WireBody final : public ResponseBody {
public:
  explicit WireBody(std::unique_ptr<Wire> w) : w_(std::move(w)) {
    if (w_->parser->is_done()) finish();
  }
  ~WireBody() override { close(); }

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
    w_->release();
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

// The body of an answer on an HTTP/2 stream, read through the connection's session.
class H2Body final : public ResponseBody {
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
      w_->release();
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

// ---------------------------------------------------------------------------------------------

struct Target {
  std::string scheme; // "http" or "https"
  std::string host;   // decoded, IPv6 without brackets
  std::uint16_t port = 0;
  std::string hostField;  // for "Host" and absolute-form: host with port when not the default
  std::optional<ProxyEndpoint> proxy;
  std::string poolKey;
};

// Checks the URL of one hop and picks the way to it; gives the cause on failure.
std::string resolveTarget(const urls::url_view& u, Target& t) {
  t.scheme = toLowerAscii(u.scheme());
  if (t.scheme != "http" && t.scheme != "https")
    return "unsupported protocol scheme " + quote(u.scheme());
  t.host = hostOf(u);
  if (t.host.empty()) return std::string(kNoHost);
  std::uint16_t defaultPort = t.scheme == "https" ? 443 : 80;
  t.port = defaultPort;
  std::string_view portText = u.port();
  if (u.has_port() && !portText.empty()) {
    unsigned long v = 0;
    bool ok = portText.size() <= 5;
    for (char c : portText) ok = ok && c >= '0' && c <= '9', v = v * 10 + (c - '0');
    if (!ok || v > 65535) return "invalid port " + quote(std::string(":") + std::string(portText));
    t.port = static_cast<std::uint16_t>(v);
  }
  char portDigits[8];
  std::string_view portView(
      portDigits, std::to_chars(portDigits, portDigits + sizeof portDigits, t.port).ptr - portDigits);
  t.hostField = u.encoded_host();
  if (t.port != defaultPort) {
    t.hostField += ':';
    t.hostField += portView;
  }
  ProxyChoice choice = ProxyConfig::process().choose(t.scheme, t.host, t.port);
  if (!choice.error.empty()) return choice.error;
  t.proxy = std::move(choice.proxy);
  if (t.proxy && t.proxy->scheme != "http")
    return "proxy scheme " + quote(t.proxy->scheme) + " is not supported";
  // For https the host is also the name sent as SNI and verified, so a TLS connection is only
  // reused for the name it was checked against.
  t.poolKey.reserve(t.scheme.size() + t.host.size() + 10);
  t.poolKey += t.scheme;
  t.poolKey += "://";
  for (char c : t.host) t.poolKey += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  t.poolKey += ':';
  t.poolKey += portView;
  if (t.proxy)
    t.poolKey += "|" + t.proxy->host + ":" + std::to_string(t.proxy->port) + "|" +
                 t.proxy->authorization;
  return {};
}

std::string causeOf(const Exchange& x, std::string_view what, error_code ec) {
  if (x.cancelled()) return std::string(kCanceled);
  std::string out(what);
  if (!out.empty()) out += ": ";
  if (x.timedOut()) out += kDeadlineExceeded;
  else out += ec.message();
  return out;
}

void setKeepAlive(tcp::socket& s) {
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(net::socket_base::keep_alive(true), ec);
  int secs = kKeepAliveSeconds;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// A non-blocking connect that learns the outcome from SO_ERROR once the socket is writable
// (Asio's async_connect polls the socket once more before that).
Task<error_code> connectSocket(tcp::socket& s, const tcp::endpoint& ep) {
  error_code ec;
  s.non_blocking(true, ec);
  if (ec) co_return ec;
  if (::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0)
    co_return error_code{};
  if (errno != EINPROGRESS && errno != EINTR)
    co_return error_code(errno, boost::asio::error::get_system_category());
  auto [wec] = co_await s.async_wait(tcp::socket::wait_write, tok);
  if (wec) co_return wec;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err) co_return error_code(err, boost::asio::error::get_system_category());
  co_return error_code{};
}

struct ResolveOp {
  explicit ResolveOp(const net::any_io_executor& e) : resolver(e), waiter(e) {}
  tcp::resolver resolver;
  net::steady_timer waiter;
  error_code ec;
  tcp::resolver::results_type results;
  bool done = false;
};

// Name lookup and TCP connect, bounded by the connect limit and the total deadline.
Task<std::string> dial(Wire& w, const std::string& host, std::uint16_t port) {
  Exchange& x = *w.x;
  std::string hostPort = host.find(':') != std::string::npos
                             ? "[" + host + "]:" + std::to_string(port)
                             : host + ":" + std::to_string(port);
  x.armStep(kConnectLimit);
  std::vector<tcp::endpoint> endpoints;
  error_code aec;
  auto addr = net::ip::make_address(host, aec);
  if (!aec) {
    endpoints.emplace_back(addr, port);
  } else {
    auto op = std::make_shared<ResolveOp>(x.executor());
    op->waiter.expires_at(Clock::time_point::max());
    op->resolver.async_resolve(host, std::to_string(port),
                               [op](error_code ec, tcp::resolver::results_type r) {
                                 op->ec = ec;
                                 op->results = std::move(r);
                                 op->done = true;
                                 op->waiter.cancel();
                               });
    x.setWaiter(&op->waiter);
    co_await op->waiter.async_wait(tok);
    x.setWaiter(nullptr);
    if (!op->done || x.stopped()) {
      if (x.stepExpired()) co_return "dial tcp " + hostPort + ": connect time limit exceeded";
      co_return causeOf(x, "dial tcp: lookup " + host, net::error::timed_out);
    }
    if (op->ec) co_return "dial tcp: lookup " + host + ": " + op->ec.message();
    for (const auto& e : op->results) endpoints.push_back(e.endpoint());
  }
  std::string cause = "dial tcp " + hostPort + ": no address";
  for (const auto& ep : endpoints) {
    w.conn = std::make_unique<Connection>(tcp::socket(x.executor()), ep.address().is_v6());
    error_code ec;
    w.conn->socket().open(ep.protocol(), ec);
    if (!ec) {
      x.setConnection(w.conn.get());
      ec = co_await connectSocket(w.conn->socket(), ep);
    }
    if (!ec && !x.stopped()) {
      setKeepAlive(w.conn->socket());
      x.armTotal();
      co_return std::string{};
    }
    std::string epText = ep.address().is_v6()
                             ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                             : ep.address().to_string() + ":" + std::to_string(ep.port());
    if (x.stepExpired()) co_return "dial tcp " + epText + ": connect time limit exceeded";
    cause = causeOf(x, "dial tcp " + epText + ": connect", ec);
    w.conn.reset();
    if (x.stopped()) break;
  }
  co_return cause;
}

// A CONNECT tunnel through the proxy to the target. Its failures name the proxy.
Task<std::string> connectTunnel(Wire& w, const Target& t) {
  Exchange &x = *w.x;
  std::string authority = t.host.find(':') != std::string::npos
                              ? "[" + t.host + "]:" + std::to_string(t.port)
                              : t.host + ":" + std::to_string(t.port);
  auto failed = [&](std::string_view cause) {
    if (x.cancelled()) return std::string(kCanceled);
    return proxyFailure(*t.proxy,
                        "failed to open a tunnel to " + authority + ": " + std::string(cause));
  };
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!t.proxy->authorization.empty())
    head += "Proxy-Authorization: " + t.proxy->authorization + "\r\n";
  head += "\r\n";
  std::array<net::const_buffer, 1> bufs{net::buffer(head)};
  if (error_code ec = co_await w.write(bufs)) co_return failed(causeOf(x, "write", ec));
  auto h = co_await readHeader(w, true, false);
  if (h.ec) {
    if (!h.cause.empty()) co_return failed(h.cause);
    if (h.ec == net::error::eof && !x.stopped())
      co_return failed(w.received == 0 ? kClosedEarly : kUnexpectedEof);
    co_return failed(causeOf(x, "read", h.ec));
  }
  if (h.status < 200 || h.status > 299)
    co_return proxyFailure(*t.proxy, "refused the tunnel to " + authority + " with status " +
                                         std::to_string(h.status));
  if (w.in.size() > 0) co_return proxyFailure(*t.proxy, "sent bytes after its CONNECT answer");
  w.parser.reset();
  co_return std::string{};
}

// A connection to the target: a pooled one when there is one and `pooled`, else a new one.
Task<std::string> connect(Wire& w, const Target& t, bool pooled) {
  Exchange& x = *w.x;
  if (pooled) {
    const Parking* mine = ParkingService::existing(x.executor());
    while (auto idle = Pool::process().take(t.poolKey, mine)) {
      if (idle->pinned) {
        auto* parking = dynamic_cast<Parking*>(idle->owner.get());
        auto parked = parking ? parking->takeTls(idle->fd, x.executor()) : Parking::ParkedTls{};
        if (!parked.tls) continue;
        w.conn = std::make_unique<Connection>(std::move(parked.tls), idle->v6, std::move(parked.h2));
        w.reused = true;
        co_return std::string{};
      }
      std::optional<tcp::socket> s;
      if (auto* parking = dynamic_cast<Parking*>(idle->owner.get())) {
        s = parking->take(idle->fd, idle->v6, x.executor());
      } else {
        s.emplace(x.executor());
        error_code ec;
        s->assign(idle->v6 ? tcp::v6() : tcp::v4(), idle->fd, ec);
        if (ec) {
          ::close(idle->fd);
          s.reset();
        }
      }
      if (s) {
        w.conn = std::make_unique<Connection>(std::move(*s), idle->v6);
        w.reused = true;
        co_return std::string{};
      }
    }
  }
  const std::string& host = t.proxy ? t.proxy->host : t.host;
  std::uint16_t port = t.proxy ? t.proxy->port : t.port;
  std::string cause = co_await dial(w, host, port);
  if (!cause.empty())
    co_return t.proxy && !x.cancelled() ? proxyFailure(*t.proxy, "unreachable: " + cause) : cause;
  if (t.scheme == "https") {
    if (t.proxy) {
      cause = co_await connectTunnel(w, t);
      if (!cause.empty()) co_return cause;
    }
    x.armStep(kHandshakeLimit);
    x.setConnection(w.conn.get());
    error_code ec = co_await w.conn->handshake(t.host);
    if (x.stepExpired()) co_return std::string("TLS handshake timeout");
    if (ec || x.stopped()) {
      if (!x.stopped() && !w.conn->refusal().empty())
        co_return "tls: " + std::string(w.conn->refusal());
      co_return causeOf(x, "tls", ec);
    }
    x.armTotal();
    if (w.conn->serverPickedH2()) {
      auto session = H2Session::make();
      if (!session) co_return std::string(kNoH2Session);
      w.conn->setH2(std::move(session));
    }
  }
  co_return std::string{};
}

struct Hop {
  std::string method;
  urls::url url;
  const http::Fields* header = nullptr; // the request's own, or a redirect's copy
  BodySource* body = nullptr;
};

struct HeadText {
  std::string text;
  std::string error;
  bool gzip = false;       // the client asked for gzip itself
  bool keepAlive = true;   // false when the copied fields ask to close
  bool expectContinue = false;
};

HeadText serializeHead(const Hop& hop, const Target& t) {
  HeadText h;
  std::string& s = h.text;
  s.reserve(512);
  s += hop.method;
  s += ' ';
  bool absoluteForm = t.proxy && t.scheme == "http";
  if (absoluteForm) {
    s += t.scheme;
    s += "://";
    s += t.hostField;
  }
  std::string_view path = hop.url.encoded_path();
  if (path.empty() || path.front() != '/') s += '/';
  s += path;
  if (hop.url.has_query()) {
    s += '?';
    s += hop.url.encoded_query();
  }
  s += " HTTP/1.1\r\nHost: ";
  s += t.hostField;
  s += "\r\n";

  const http::Fields& header = *hop.header;
  if (const auto* ua = header.find("User-Agent")) {
    if (!ua->empty() && !ua->front().empty() && validFieldValue(ua->front())) {
      s += "User-Agent: ";
      s += ua->front();
      s += "\r\n";
    }
  } else {
    s += "User-Agent: ";
    s += kDefaultUserAgent;
    s += "\r\n";
  }
  if (hop.body) s += "Transfer-Encoding: chunked\r\n";
  else if (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH")
    s += "Content-Length: 0\r\n";

  bool ownAuthorization = header.get("Authorization").empty() && hop.url.has_userinfo();
  if (ownAuthorization)
    s += "Authorization: Basic " + base64Encode(hop.url.user() + ":" + hop.url.password()) + "\r\n";
  bool ownProxyAuthorization = absoluteForm && !t.proxy->authorization.empty();
  if (ownProxyAuthorization) s += "Proxy-Authorization: " + t.proxy->authorization + "\r\n";

  for (const auto& [name, values] : header) {
    if (name == "Host" || name == "User-Agent" || name == "Content-Length" ||
        name == "Transfer-Encoding" || name == "Trailer" ||
        (ownAuthorization && name == "Authorization") ||
        (ownProxyAuthorization && name == "Proxy-Authorization"))
      continue;
    if (!http::isToken(name)) {
      h.error = std::string(kInvalidFieldName) + quote(name);
      return h;
    }
    for (const auto& v : values) {
      if (!validFieldValue(v)) {
        h.error = std::string(kInvalidFieldValue) + quote(name);
        return h;
      }
      s += name;
      s += ": ";
      s += v;
      s += "\r\n";
    }
  }
  if (header.get("Accept-Encoding").empty() && header.get("Range").empty() &&
      hop.method != "HEAD") {
    s += "Accept-Encoding: gzip\r\n";
    h.gzip = true;
  }
  s += "\r\n";
  h.keepAlive = !header.hasToken("Connection", "close");
  h.expectContinue = hop.body && equalsIgnoreCase(header.get("Expect"), "100-continue");
  return h;
}

struct HopOutcome {
  std::optional<Response> response;
  std::string cause;
  bool retryable = false;
};

// Writes the request body in chunked coding; the first piece goes out with `head`. When the
// source's length is known, the read after its last bytes gives the end at once, so the last
// piece, the last chunk (and for a small body the header block) leave in one write.
Task<std::string> writeBody(Wire& w, BodySource& body, std::string_view head,
                            std::uint64_t& bodyBytes) {
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  const std::optional<std::uint64_t> length = body.knownLength();
  // A body of known small size needs no more room than itself (and one byte to see its end).
  const std::size_t room =
      length ? static_cast<std::size_t>(std::min<std::uint64_t>(kBodyChunk, *length + 1))
             : kBodyChunk;
  auto buf = std::make_unique_for_overwrite<char[]>(room);
  for (;;) {
    if (w.x->stopped()) co_return causeOf(*w.x, "", w.x->stopError());
    IoResult r = co_await body.read(std::span<char>(buf.get(), room));
    if (r.ec) co_return "reading the request body: " + r.ec.message();
    std::size_t have = r.bytes;
    bool ended = r.bytes == 0;
    // The source says it is complete: read its end now, into the room left, rather than after
    // a write of its own.
    while (!ended && length && bodyBytes + have >= *length && have < room) {
      IoResult more = co_await body.read(std::span<char>(buf.get() + have, room - have));
      if (more.ec) co_return "reading the request body: " + more.ec.message();
      if (more.bytes == 0) ended = true;
      have += more.bytes;
    }
    if (w.x->stopped()) co_return causeOf(*w.x, "", w.x->stopError());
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
    if (error_code ec = co_await w.write(bufs)) co_return causeOf(*w.x, "write", ec);
    if (ended) co_return std::string{};
    head = {};
  }
}

// The answer as the caller gets it: a gzip body that the client asked for itself is inflated.
Response answerOf(int status, http::Fields fields, std::unique_ptr<ResponseBody> body,
                  bool askedForGzip) {
  if (askedForGzip && equalsIgnoreCase(fields.get("Content-Encoding"), "gzip")) {
    fields.erase("Content-Encoding");
    fields.erase("Content-Length");
    body = makeGzipBody(std::move(body));
  }
  return Response(status, std::move(fields), std::move(body));
}

// The request as one stream on an HTTP/2 connection and the header of its answer. A request
// body goes out at once, also after "Expect: 100-continue": HTTP/2 flow control already
// holds it back as far as the server wants.
Task<HopOutcome> attemptH2(std::unique_ptr<Wire> w, const Hop& hop, const Target& t) {
  HopOutcome out;
  H2RequestHead head =
      h2RequestHead(hop.method, hop.url, t.hostField, *hop.header, hop.body != nullptr);
  if (!head.error.empty()) {
    out.cause = head.error;
    co_return out;
  }
  H2Session& session = *w->conn->h2();
  H2Answer a = co_await session.send(*w, head.fields, hop.body);
  const Exchange& x = *w->x;
  if (a.status == 0) {
    if (x.stopped()) out.cause = causeOf(x, a.op, a.ec);
    else if (!a.cause.empty()) out.cause = std::move(a.cause);
    else if (a.ec == net::error::eof) out.cause = a.unanswered ? kClosedEarly : kUnexpectedEof;
    else out.cause = causeOf(x, a.op, a.ec);
    out.retryable = w->reused && a.unanswered && session.bodyBytes() == 0 && !x.stopped();
    co_return out;
  }
  out.response.emplace(answerOf(a.status, std::move(a.header),
                                std::make_unique<H2Body>(std::move(w)), head.gzip));
  co_return out;
}

// One request on one connection and the header of its answer.
Task<HopOutcome> attempt(const ExchangePtr& x, const Hop& hop, const Target& t, bool pooled) {
  HopOutcome out;
  HeadText head = serializeHead(hop, t);
  if (!head.error.empty()) {
    out.cause = head.error;
    co_return out;
  }
  auto w = std::make_unique<Wire>(x);
  w->poolKey = t.poolKey;
  out.cause = co_await connect(*w, t, pooled);
  if (!out.cause.empty()) co_return out;
  if (w->conn->h2()) co_return co_await attemptH2(std::move(w), hop, t);

  w->reusable = head.keepAlive;
  bool isHead = hop.method == "HEAD";
  std::uint64_t bodyBytes = 0;
  auto ioFailure = [&](std::string cause) {
    out.cause = std::move(cause);
    out.retryable = w->reused && w->received == 0 && bodyBytes == 0 && !x->stopped();
    return std::move(out);
  };

  HeaderOutcome h;
  if (!hop.body) {
    std::array<net::const_buffer, 1> bufs{net::buffer(head.text)};
    if (error_code ec = co_await w->write(bufs)) co_return ioFailure(causeOf(*x, "write", ec));
  } else if (!head.expectContinue) {
    std::string cause = co_await writeBody(*w, *hop.body, head.text, bodyBytes);
    if (!cause.empty()) co_return ioFailure(cause);
  } else {
    std::array<net::const_buffer, 1> bufs{net::buffer(head.text)};
    if (error_code ec = co_await w->write(bufs)) co_return ioFailure(causeOf(*x, "write", ec));
    x->armStep(kContinueWait);
    x->setConnection(w->conn.get());
    co_await w->conn->socket().async_wait(tcp::socket::wait_read, tok);
    bool answered = !x->stopped();
    if (x->stepExpired()) x->clearStep();
    if (x->stopped()) co_return ioFailure(causeOf(*x, "", x->stopError()));
    x->armTotal();
    bool sendBody = true;
    if (answered) {
      h = co_await readHeader(*w, isHead, true);
      if (h.ec) {
        out.cause = h.cause.empty() ? causeOf(*x, "read", h.ec) : h.cause;
        co_return out;
      }
      sendBody = h.status == 100;
    }
    if (sendBody) {
      std::string cause = co_await writeBody(*w, *hop.body, {}, bodyBytes);
      if (!cause.empty()) co_return ioFailure(cause);
      h.status = 0;
    } else {
      w->reusable = false; // the announced body never went out
    }
  }
  if (h.status == 0) {
    h = co_await readHeader(*w, isHead, false);
    if (h.ec) {
      if (!h.cause.empty()) {
        out.cause = h.cause;
        co_return out;
      }
      if (h.ec == net::error::eof && !x->stopped())
        co_return ioFailure(std::string(w->received == 0 ? kClosedEarly : kUnexpectedEof));
      co_return ioFailure(causeOf(*x, "read", h.ec));
    }
  }

  // Taken before the call: its arguments may be made in any order, and one of them takes `w`.
  http::Fields fields = std::move(w->parser->fields());
  out.response.emplace(answerOf(h.status, std::move(fields),
                                std::make_unique<WireBody>(std::move(w)), head.gzip));
  co_return out;
}

Task<void> drain(Response& resp) {
  char buf[512];
  std::size_t total = 0;
  while (total <= kDrainLimit) {
    IoResult r = co_await resp.read(buf);
    if (r.ec || r.bytes == 0) break;
    total += r.bytes;
  }
  resp.close();
}

} // namespace

Task<Result<Response>> Client::send(Request req) {
  auto exec = co_await net::this_coro::executor;
  std::optional<Clock::time_point> deadline;
  if (timeout_.count() > 0)
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout_);
  auto x = std::make_shared<Exchange>(exec, deadline);
  x->armTotal();
  x->attach(req.cancel);

  const bool hadBody = req.body != nullptr;
  const http::Fields& original = req.header;
  std::string originalHost; // set at the first redirect
  bool stripSensitive = false;
  http::Fields redirectHeader;

  // The first hop uses the request's URL and fields as they are; only redirects copy them.
  Hop hop{req.method, std::move(req.url), &req.header, req.body};
  for (int requests = 1;; ++requests) {
    Target target;
    std::string cause = resolveTarget(hop.url, target);
    HopOutcome outcome;
    if (cause.empty()) {
      outcome = co_await attempt(x, hop, target, true);
      if (!outcome.response && outcome.retryable) outcome = co_await attempt(x, hop, target, false);
      cause = outcome.cause;
    }
    if (!outcome.response)
      co_return Error{methodOp(req.method), redactedUrl(hop.url), cause, x->deadlinePassed()};

    Response resp = std::move(*outcome.response);
    int status = resp.status();
    std::string nextMethod = hop.method;
    bool follow = false;
    if (status == 301 || status == 302 || status == 303) {
      follow = true;
      if (hop.method != "GET" && hop.method != "HEAD") nextMethod = "GET";
    } else if (status == 307 || status == 308) {
      follow = !hadBody;
    }
    std::string location(resp.header().get("Location"));
    if (!follow || location.empty()) co_return std::move(resp);

    auto ref = urls::parse_uri_reference(location);
    urls::url next;
    error_code perr;
    if (!ref) perr = ref.error();
    else if (auto rr = urls::resolve(hop.url, *ref, next); !rr) perr = rr.error();
    if (perr) {
      resp.close();
      co_return Error{methodOp(req.method), redactedUrl(hop.url),
                      "failed to parse Location header " + quote(location) + ": " + perr.message(),
                      x->deadlinePassed()};
    }
    next.remove_fragment();
    co_await drain(resp);
    if (requests >= kMaxRequests)
      co_return Error{methodOp(req.method), location, std::string(kTooManyRedirects),
                      x->deadlinePassed()};

    if (requests == 1) originalHost = toLowerAscii(hostOf(hop.url));
    if (!stripSensitive && !isDomainOrSubdomain(toLowerAscii(hostOf(next)), originalHost))
      stripSensitive = true;
    http::Fields header = original;
    if (stripSensitive)
      for (auto name : kSensitiveFields) header.erase(name);
    if (original.get("Referer").empty() &&
        !(toLowerAscii(hop.url.scheme()) == "https" && toLowerAscii(next.scheme()) == "http")) {
      urls::url referer = hop.url;
      referer.remove_userinfo();
      header.set("Referer", std::string(referer.buffer()));
    }
    redirectHeader = std::move(header);
    hop = Hop{nextMethod, std::move(next), &redirectHeader, nullptr};
  }
}

} // namespace routegate::client
