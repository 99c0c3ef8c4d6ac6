#include "lib/client/upstream_connection.hpp"

#include "lib/base/send_pieces.hpp"
#include "lib/client/certificate_check.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <sys/socket.h>
#include <vector>

namespace routegate::client {

namespace {

namespace ssl = net::ssl;
constexpr auto tok = net::as_tuple(net::use_awaitable);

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

const void* loopOf(const net::any_io_executor& exec) {
  return &net::query(exec, net::execution::context);
}

} // namespace

UpstreamConnection::UpstreamConnection(tcp::socket socket) : plain_(std::move(socket)) {}

UpstreamConnection::~UpstreamConnection() = default;

void UpstreamConnection::cancel() {
  error_code ec;
  socket().cancel(ec);
}

Task<error_code> UpstreamConnection::handshake(const std::string& host) {
  tls_ = std::make_unique<TlsStream>(std::move(*plain_), tlsContext());
  plain_.reset();
  if (!expectPeerName(tls_->native_handle(), host)) co_return net::error::invalid_argument;
  // Shared with the callback, which lives as long as the stream (also in the pool).
  refusal_ = std::make_shared<std::string>();
  tls_->set_verify_callback([refusal = refusal_, host](bool ok, ssl::verify_context& v) {
    if (!ok && refusal->empty()) *refusal = certificateFault(v.native_handle(), host);
    return ok;
  });
  auto [ec] = co_await tls_->async_handshake(ssl::stream_base::client, tok);
  co_return ec;
}

std::string_view UpstreamConnection::refusal() const {
  return refusal_ ? std::string_view(*refusal_) : std::string_view();
}

bool UpstreamConnection::serverPickedH2() const {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(tls_->native_handle(), &proto, &len);
  return std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) == "h2";
}

bool UpstreamConnection::tlsDrained() const {
  SSL* s = tls_->native_handle();
  return !SSL_has_pending(s) && BIO_ctrl_pending(SSL_get_rbio(s)) == 0;
}

Task<IoResult> UpstreamConnection::readSome(net::mutable_buffer b) {
  if (tls_) {
    auto [ec, n] = co_await tls_->async_read_some(b, tok);
    co_return IoResult{ec, n};
  }
  if (b.size() == 0) co_return IoResult{};
  tcp::socket& s = *plain_;
  for (;;) {
    if (!mayRead_) {
      if (!reactor_) reactor_ = &reactorOf(s.get_executor());
      auto [ec] = co_await readWait_.async(*reactor_, s, tok);
      if (ec) co_return IoResult{ec, 0};
      mayRead_ = true;
    }
    ssize_t n = ::recv(s.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
    // Not empty yet, even after a short read: the server's close may follow the bytes read,
    // its edge gone with theirs.
    if (n > 0) co_return IoResult{{}, static_cast<std::size_t>(n)};
    if (n == 0) co_return IoResult{net::error::eof, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      mayRead_ = false;
    else if (errno != EINTR)
      co_return IoResult{error_code(errno, boost::system::system_category()), 0};
  }
}

Task<IoResult> UpstreamConnection::write(std::span<const net::const_buffer> bufs) {
  if (tls_) {
    auto [ec, n] = co_await net::async_write(*tls_, bufs, tok);
    co_return IoResult{ec, n};
  }
  // Mostly the socket takes all of it at once: then there is no operation for the reactor and
  // no completion to go through the scheduler.
  constexpr std::size_t maxPieces = 16;
  std::vector<net::const_buffer> rest;
  std::size_t sent = 0;
  if (bufs.size() <= maxPieces) {
    std::array<iovec, maxPieces> iov{};
    std::size_t total = 0;
    for (std::size_t i = 0; i < bufs.size(); ++i) {
      iov[i] = ioPiece(bufs[i].data(), bufs[i].size());
      total += bufs[i].size();
    }
    std::span<iovec> pieces(iov.data(), bufs.size());
    error_code ec;
    if (sendPieces(plain_->native_handle(), pieces, ec, MSG_DONTWAIT))
      co_return IoResult{ec, ec ? 0 : total};
    std::size_t left = 0;
    for (const iovec& p : pieces) {
      rest.emplace_back(p.iov_base, p.iov_len);
      left += p.iov_len;
    }
    sent = total - left;
  } else {
    rest.assign(bufs.begin(), bufs.end());
  }
  auto [ec, n] = co_await net::async_write(*plain_, rest, tok);
  co_return IoResult{ec, sent + n};
}

int UpstreamConnection::fd() const {
  if (detached_) return detached_.fd();
  // Asio's accessors are not const.
  return const_cast<UpstreamConnection*>(this)->socket().native_handle();
}

const void* UpstreamConnection::loop() const {
  if (detached_) return nullptr;
  return loopOf(const_cast<UpstreamConnection*>(this)->socket().get_executor());
}

bool UpstreamConnection::lookQuiet() {
  if (!IdleConnection::lookQuiet()) return false;
  // Empty and open now: whatever comes from here on brings an edge.
  mayRead_ = false;
  return true;
}

bool UpstreamConnection::detach() {
  if (tls_ || !plain_) return false;
  error_code ec;
  detached_ = LooseSocket::takeFrom(*plain_, ec);
  plain_.reset(); // nothing of the loop's is left in this object
  return !ec;
}

bool UpstreamConnection::adopt(const net::any_io_executor& exec) {
  error_code ec;
  tcp::socket mine = detached_.attach(exec, ec);
  if (ec) return false;
  plain_.emplace(std::move(mine));
  reactor_ = nullptr; // the new loop's reactor counts the socket readable at first
  return true;
}

} // namespace routegate::client
