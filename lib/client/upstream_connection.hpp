#pragma once
// One connection to an upstream (the engine or a proxy), plain or TLS, and with the HTTP/2
// session it carries when the server picked HTTP/2 in the handshake. While idle it is held by
// the process's pool, still registered with the event loop that used it last.
#include "lib/base/loose_socket.hpp"
#include "lib/base/read_wait.hpp"
#include "lib/client/h2_session.hpp"
#include "lib/client/pool.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace routegate::client {

using tcp = net::ip::tcp;
using TlsStream = net::ssl::stream<tcp::socket>;

class UpstreamConnection final : public IdleConnection {
public:
  explicit UpstreamConnection(tcp::socket socket);
  ~UpstreamConnection() override;

  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  bool isTls() const { return tls_ != nullptr; }
  // Ends the operations under way with operation_aborted.
  void cancel();

  // Makes it a TLS connection to `host` (the name sent and verified) and runs the handshake,
  // which offers HTTP/2 and HTTP/1.1.
  Task<error_code> handshake(const std::string& host);
  // Why the handshake refused the server's certificate; empty when it did not.
  std::string_view refusal() const;
  bool serverPickedH2() const;
  // No decrypted or undecrypted input waits inside the TLS layer.
  bool tlsDrained() const;

  // Set when the server picked HTTP/2.
  H2Session* h2() const { return h2_.get(); }
  void setH2(std::unique_ptr<H2Session> s) { h2_ = std::move(s); }

  // On a plain connection a read waits for input only once the socket has been found empty (a
  // read that failed with EAGAIN, or the look that took it from the pool), and then without
  // trying it first or re-registering it (ReadWait): so the first read after a request went out
  // on a kept connection waits at once, where a read would only have failed with EAGAIN.
  Task<IoResult> readSome(net::mutable_buffer b);
  Task<IoResult> write(std::span<const net::const_buffer> bufs);

  // As the pool holds it.
  int fd() const override;
  const void* loop() const override;
  bool pinned() const override { return isTls(); }
  bool detach() override;
  bool lookQuiet() override;
  // A detached connection registered with the loop of `exec`; false when that failed.
  bool adopt(const net::any_io_executor& exec);

private:
  std::optional<tcp::socket> plain_; // empty once TLS, or while detached
  std::unique_ptr<TlsStream> tls_;
  std::unique_ptr<H2Session> h2_;
  std::shared_ptr<std::string> refusal_;
  LooseSocket detached_;       // the socket while it is in no loop
  ReadWait readWait_;          // never queued past the read that awaits it
  Reactor* reactor_ = nullptr; // of plain_'s loop, looked up at the first wait there
  bool mayRead_ = true; // input may wait in the socket that no edge of the reactor would tell
};

} // namespace routegate::client
