#pragma once
// What serving requests on a connection takes beyond its socket: the unread input, the parser,
// the request, its body reader, the answer writer and the peer watch. The connection's event
// loop lends one to a connection while it reads and serves, and takes it back, emptied, when the
// connection goes idle or closes, so that an idle keep-alive connection costs little more than
// its socket.
#include "lib/http/connection_writer.hpp"
#include "lib/http/input_buffer.hpp"
#include "lib/http/peer_watch.hpp"
#include "lib/http/request.hpp"
#include "lib/http/request_body.hpp"
#include "lib/http/request_parser.hpp"

#include <memory>

namespace routegate::http {

// Room for the largest header block and a little pipelined data behind it.
inline constexpr std::size_t readBufferMax = maxHeaderBytes + 8192;

class Exchange final : public ClientWatch {
public:
  Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Lent to the connection of `socket`, known to its loop's idle set `set` as `idler`.
  void bind(Socket& socket, Idler& idler, IdleSet& set, const std::string& remoteAddress);
  // Every way out ends here: the input, request, answer and watch of the connection are
  // dropped, so that nothing of it can reach the next connection this serves.
  void reset();
  // Nothing of any connection is held (what reset() leaves).
  bool empty() const;

  // Clears the request for the next one on the same connection.
  void clearRequest();

  // The watch begins once the body has been read to its end.
  net::cancellation_slot take() override { return watch_->take(body.complete()); }

  InputBuffer in;
  RequestParser parser;
  RequestBody body;
  ConnectionWriter writer;
  Request request;
  PeerWatch& watch() { return *watch_; }
  const std::shared_ptr<PeerWatch>& sharedWatch() const { return watch_; }

private:
  // Shared with the watch's own pending wait, which may complete after this is destroyed.
  std::shared_ptr<PeerWatch> watch_;
};

} // namespace routegate::http
