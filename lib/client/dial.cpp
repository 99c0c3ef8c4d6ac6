#include "lib/client/dial.hpp"

#include "lib/client/http1_exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <vector>

namespace routegate::client {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Failures come back as values to test, not as exceptions.
constexpr auto tok = net::as_tuple(net::use_awaitable);

constexpr int kKeepAliveSeconds = 30;
// One budget for the lookup and all addresses together: if the lookup takes 5 s, the connects
// share the remaining 25 s.
constexpr auto kConnectLimit = 30s;
constexpr auto kHandshakeLimit = 10s;

// Errors are ignored because the connection works without these options. Probing starts after 30
// idle seconds and repeats every 30.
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
  // After EINTR the connect goes on in the background just as with EINPROGRESS, so both wait for
  // the outcome.
  if (errno != EINPROGRESS && errno != EINTR)
    co_return error_code(errno, boost::asio::error::get_system_category());
  auto [wec] = co_await s.async_wait(tcp::socket::wait_write, tok);
  if (wec) co_return wec;
  // A socket also turns writable when the connect fails, so only SO_ERROR tells success from
  // failure.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err) co_return error_code(err, boost::asio::error::get_system_category());
  co_return error_code{};
}

// A lookup that the exchange can stop: Asio cannot cancel one under way, so the exchange waits
// on a timer that the lookup's completion (or the exchange's stop) ends.
struct ResolveOp {
  // Held by shared_ptr, with a copy in the completion handler, because a lookup may finish after
  // dial() has given up and left.
  explicit ResolveOp(const net::any_io_executor& e) : resolver(e), waiter(e) {}
  tcp::resolver resolver;
  net::steady_timer waiter;
  error_code ec;
  tcp::resolver::results_type results;
  bool done = false;
};

// Name lookup and TCP connect, bounded by the connect limit and the total deadline.
Task<Cause> connectTcp(Wire& w, const std::string& host, std::uint16_t port) {
  ExchangeControl& x = *w.x;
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
    x.watchWaiter(&op->waiter);
    co_await op->waiter.async_wait(tok);
    x.watchWaiter(nullptr);
    if (!op->done || x.stopped()) {
      if (x.stepExpired()) co_return Cause(ClientErrc::connectTimeLimit, {}, hostPort(host, port));
      co_return x.failure(ClientErrc::lookup, net::error::timed_out, host);
    }
    if (op->ec) co_return Cause(ClientErrc::lookup, op->ec, host);
    for (const auto& e : op->results)
      endpoints.push_back(e.endpoint());
  }
  Cause cause(ClientErrc::noAddress, {}, hostPort(host, port));
  for (const auto& ep : endpoints) {
    w.conn = std::make_unique<UpstreamConnection>(tcp::socket(x.executor()));
    error_code ec;
    w.conn->socket().open(ep.protocol(), ec);
    if (!ec) {
      x.watch(w.conn.get());
      ec = co_await connectSocket(w.conn->socket(), ep);
    }
    if (!ec && !x.stopped()) {
      setKeepAlive(w.conn->socket());
      x.armTotal();
      co_return Cause{};
    }
    std::string address = hostPort(ep.address().to_string(), ep.port());
    if (x.stepExpired()) co_return Cause(ClientErrc::connectTimeLimit, {}, std::move(address));
    cause = x.failure(ClientErrc::connect, ec, std::move(address));
    x.unwatch(w.conn.get());
    w.conn.reset();
    if (x.stopped()) break;
  }
  co_return cause;
}

// A CONNECT tunnel through the proxy to the target. Its failures name the proxy.
Task<Cause> openTunnel(Wire& w, const Target& t) {
  ExchangeControl& x = *w.x;
  const ProxyEndpoint& proxy = *t.proxy;
  std::string authority = hostPort(t.host, t.port);
  // A cancelled exchange is reported as cancelled, without blaming the proxy.
  auto failed = [&](Cause inner) {
    if (x.cancelled()) return Cause(ClientErrc::canceled);
    return std::move(inner).atProxy(ClientErrc::tunnelFailed, proxy.display, authority);
  };
  auto atProxy = [&](ClientErrc what) {
    Cause c(what);
    c.setProxy(proxy.display, authority);
    return c;
  };
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.authorization.empty()) head += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  head += "\r\n";
  std::array<net::const_buffer, 1> bufs{net::buffer(head)};
  if (error_code ec = co_await w.write(bufs)) co_return failed(x.failure(ClientErrc::write, ec));
  AnswerHead h = co_await readAnswerHead(w, true, false);
  if (h.ec) {
    if (h.malformed) co_return failed(std::move(h.malformed));
    // With no byte received the proxy closed without answering; with some, it broke off inside the
    // head.
    if (h.ec == net::error::eof && !x.stopped())
      co_return failed(
          Cause(w.received == 0 ? ClientErrc::closedEarly : ClientErrc::unexpectedEof));
    co_return failed(x.failure(ClientErrc::read, h.ec));
  }
  // Any 2xx opens the tunnel; a 407, for instance, is refused and its number goes into the cause.
  if (h.status < 200 || h.status > 299) {
    Cause c = atProxy(ClientErrc::tunnelRefused);
    c.setNumber(h.status);
    co_return c;
  }
  // In TLS the client speaks first, so bytes already here cannot belong to the target's handshake.
  if (w.hasUnreadInput()) co_return atProxy(ClientErrc::tunnelExtraBytes);
  // The parser has served the proxy's answer and must not carry over to the target's.
  w.parser.reset();
  co_return Cause{};
}

} // namespace

Task<Cause> dial(Wire& w, const Target& t) {
  ExchangeControl& x = *w.x;
  const std::string& host = t.proxy ? t.proxy->host : t.host;
  std::uint16_t port = t.proxy ? t.proxy->port : t.port;
  Cause cause = co_await connectTcp(w, host, port);
  if (cause) {
    if (t.proxy && !x.cancelled())
      co_return std::move(cause).atProxy(ClientErrc::proxyUnreachable, t.proxy->display);
    co_return cause;
  }
  if (t.scheme == "https") {
    if (t.proxy) {
      cause = co_await openTunnel(w, t);
      if (cause) co_return cause;
    }
    x.armStep(kHandshakeLimit);
    x.watch(w.conn.get());
    error_code ec = co_await w.conn->handshake(t.host);
    if (x.stepExpired()) co_return Cause(ClientErrc::handshakeTimeLimit);
    if (ec || x.stopped()) {
      if (!x.stopped() && !w.conn->refusal().empty())
        co_return Cause(ClientErrc::certificateRefused, {}, std::string(w.conn->refusal()));
      co_return x.failure(ClientErrc::tls, ec);
    }
    x.armTotal();
    if (w.conn->serverPickedH2()) {
      auto session = H2Session::make();
      if (!session) co_return Cause(ClientErrc::noH2Session);
      w.conn->setH2(std::move(session));
    }
  }
  co_return Cause{};
}

} // namespace routegate::client
