#include "lib/http/peer_watch.hpp"

#include "lib/base/peer_peek.hpp"

namespace routegate::http {

void PeerWatch::bind(Socket& socket, Idler& idler, IdleSet& set) {
  socket_ = &socket;
  idler_ = &idler;
  set_ = &set;
}

void PeerWatch::unbind() {
  stop();
  socket_ = nullptr;
  idler_ = nullptr;
  set_ = nullptr;
}

net::cancellation_slot PeerWatch::take(bool bodyEnded) {
  wanted_ = true;
  if (bodyEnded) start();
  return signal_.slot();
}

bool PeerWatch::look() {
  if (!in_.empty()) return false; // the next request is here already: the client is alive
  switch (peekPeer(socket_->native_handle())) {
  case PeerState::gone:
    armed_ = false;
    signal_.emit(net::cancellation_type::terminal);
    return false;
  case PeerState::data: return false;
  case PeerState::quiet: break;
  }
  return true;
}

void PeerWatch::waitForReadiness() {
  ++waiting_;
  socket_->async_wait(Socket::wait_read,
                      [self = shared_from_this(), gen = generation_](error_code ec) {
                        --self->waiting_;
                        if (ec || !self->armed_ || self->generation_ != gen || !self->socket_)
                          return;
                        if (self->look()) self->waitForReadiness();
                      });
}

// Neither way needs a first look of its own: the set reports readiness that came already at
// once, and a readiness wait reports what is already there at once.
void PeerWatch::start() {
  if (!armed_ || !wanted_ || started_ || !socket_) return;
  started_ = true;
  if (!in_.empty()) return; // the next request is here already: the client is alive
  viaSet_ = true;
  if (set_->watchBusy(*idler_, *socket_, true)) return;
  viaSet_ = false;
  waitForReadiness();
}

bool PeerWatch::ready() { return armed_ && started_ && viaSet_ && socket_ && look(); }

void PeerWatch::stop() {
  armed_ = false;
  // Only a handler that took the signal can have left a handler in its slot.
  if (wanted_) signal_.slot().clear();
  wanted_ = false;
  started_ = false;
  ++generation_;
  if (viaSet_) {
    viaSet_ = false;
    if (idler_ && socket_) set_->watchBusy(*idler_, *socket_, false);
  }
  if (waiting_ > 0 && socket_) {
    error_code ec;
    socket_->cancel(ec);
  }
}

} // namespace routegate::http
