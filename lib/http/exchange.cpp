/*
 * Points the body reader, writer and peer watch at a connection's socket in bind() and drops that
 * connection's data in reset(), so one object serves connections in turn.
 */
#include "lib/http/exchange.hpp"

namespace routegate::http {

// watch_ is declared last, so it is not yet made when body takes the callback, which reads it only
// when run.
Exchange::Exchange()
    : in(readBufferMax), body(in, parser, [this] { watch_->bodyEnded(); }),
      watch_(std::make_shared<PeerWatch>(in)) {}

void Exchange::bind(Socket& socket, Idler& idler, IdleSet& set, const std::string& remoteAddress) {
  watch_->bind(socket, idler, set);
  body.rebind(socket);
  writer.rebind(socket);
  request.remoteAddress = remoteAddress;
  request.body = &body;
  request.watch = this;
}

// Keeps remoteAddress, body and watch, which bind() set for the whole connection.
void Exchange::clearRequest() {
  request.method.clear();
  request.target.clear();
  request.url.path.clear();
  request.url.rawPath.clear();
  request.url.rawQuery.clear();
  request.version = 11;
  request.host.clear();
  request.fields.clear();
  request.routedBy = nullptr;
  request.route = 0;
  request.heldFile.clear();
}

void Exchange::reset() {
  watch_->unbind();
  in.clear();
  writer.discard();
  clearRequest();
  request.remoteAddress.clear();
}

bool Exchange::empty() const {
  return in.empty() && writer.empty() && request.method.empty() && request.target.empty() &&
         request.host.empty() && request.fields.empty() && request.remoteAddress.empty() &&
         request.url.path.empty() && request.url.rawQuery.empty() && !request.heldFile.fd &&
         !watch_->socket();
}

} // namespace routegate::http
