#pragma once
// A TLS server on 127.0.0.1 for client and end-to-end tests: answers every request on a
// connection with a fixed body ("secret"), one thread per connection, counts the connections it
// accepts and keeps the reason of every handshake that failed on its side (for a refused
// certificate, the alert the client sent).
#include "tests/support/test_cert.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace routegate::test {

class TlsServer {
public:
  enum class Mode {
    KeepOpen,     // answers every request
    CloseAfter,   // closes the connection (close_notify and FIN) after each answer
    HangUpSecond, // reads a connection's second request and closes without answering
  };

  // With the test authority's certificate for "localhost".
  explicit TlsServer(Mode mode = Mode::KeepOpen);
  // With the given certificate (nullopt: ok() is false).
  explicit TlsServer(const std::optional<CertFiles>& cert, Mode mode = Mode::KeepOpen);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  // The reason of the first handshake that failed, as OpenSSL words it, waiting up to `wait`
  // for one; empty when none failed.
  std::string handshakeFailure(std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

private:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  void serve();
  void answer(Stream& s);

  Mode mode_;
  bool ok_ = false;
  boost::asio::io_context ioc_;
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::thread thread_;
  mutable std::mutex mutex_; // guards the members below
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::vector<std::string> failures_;
  mutable std::condition_variable failed_;
};

} // namespace routegate::test
