/*
 * Runs a blocking TLS server with one accepting thread and one worker thread per connection. The
 * constructor binds and starts serve(), which hands each accepted stream to a worker running
 * answer(). Workers record handshake failures under the mutex and wake handshakeFailure(). The
 * destructor first ends the accepting thread, then shuts down the sockets still open, then joins
 * the workers.
 */
#include "tests/support/tls_server.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <sys/socket.h>

namespace routegate::test {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

std::optional<CertFiles> localhostCert() {
  const TestCert& cert = testCert();
  if (!cert.ok) return std::nullopt;
  return CertFiles{cert.dir / "cert.pem", cert.dir / "key.pem"};
}

} // namespace

TlsServer::TlsServer(Mode mode) : TlsServer(localhostCert(), mode) {}

TlsServer::TlsServer(const std::optional<CertFiles>& cert, Mode mode) : mode_(mode) {
  ok_ = cert.has_value();
  if (!ok_) return;
  ctx_.use_certificate_chain_file(cert->cert.string());
  ctx_.use_private_key_file(cert->key.string(), net::ssl::context::pem);
  acceptor_.open(net::ip::tcp::v4());
  // Port 0 lets the system choose a free port, which local_endpoint() reports below.
  acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Started last, since serve() uses the context and the listening acceptor at once. The early
  // return above leaves thread_ not joinable, which the destructor checks.
  thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
  if (!thread_.joinable()) return;
  stop_ = true;
  net::io_context ioc;
  net::ip::tcp::socket poke(ioc);
  error_code ec;
  // accept() blocks, so this connection wakes it; stop_ is already set, and serve() returns
  // without counting it.
  poke.connect({net::ip::make_address("127.0.0.1"), static_cast<net::ip::port_type>(port_)}, ec);
  thread_.join();
  {
    std::lock_guard lock(mutex_);
    // With serve() joined, no new descriptor or worker can be added here.
    for (int fd : open_)
      ::shutdown(fd, SHUT_RDWR); // ends the reads of connections still open
  }
  for (auto& t : workers_)
    t.join();
}

std::string TlsServer::handshakeFailure(std::chrono::milliseconds wait) const {
  std::unique_lock lock(mutex_);
  // The predicate also covers a failure recorded before the call; when none comes, the full wait
  // passes.
  failed_.wait_for(lock, wait, [this] { return !failures_.empty(); });
  return failures_.empty() ? std::string() : failures_.front();
}

void TlsServer::serve() {
  while (!stop_) {
    auto s = std::make_unique<Stream>(ioc_, ctx_);
    error_code ec;
    acceptor_.accept(s->next_layer(), ec);
    if (ec || stop_) return;
    ++connections_;
    std::lock_guard lock(mutex_);
    // Listed under the lock before the worker starts, so the worker's erase in answer() cannot
    // come first.
    open_.push_back(s->next_layer().native_handle());
    workers_.emplace_back([this, s = std::move(s)] { answer(*s); });
  }
}

void TlsServer::answer(Stream& s) {
  error_code ec;
  s.handshake(net::ssl::stream_base::server, ec);
  if (ec) {
    std::lock_guard lock(mutex_);
    failures_.push_back(ec.message());
    failed_.notify_all();
  }
  net::streambuf buf;
  for (int i = 0; !ec; ++i) {
    net::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) break;
    ++requests_;
    buf.consume(buf.size());
    // i counts from 0, so 1 is the second request; it has already been added to requests_.
    if (mode_ == Mode::HangUpSecond && i == 1) break;
    net::write(
        s, net::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret")), ec);
    if (mode_ == Mode::CloseAfter) {
      s.shutdown(ec); // sends close_notify; the client's answer to it is not awaited long
      break;
    }
  }
  // The descriptor leaves open_ before it is closed, under one lock, so the destructor cannot shut
  // down a number the system has since given to something else.
  std::lock_guard lock(mutex_);
  std::erase(open_, s.next_layer().native_handle());
  s.next_layer().close(ec);
}

} // namespace routegate::test
