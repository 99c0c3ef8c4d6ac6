#pragma once
// Watches for the client going away while a handler runs, once the request body has ended (until
// then, reading the body is how the handler learns it): through the loop's idle set, which
// reports the connection's readiness at no cost of its own, or with a readiness wait of its own
// where the set cannot take the connection. A gone client is told to the handler as terminal
// cancellation of the request's signal.
#include "lib/http/idle_set.hpp"
#include "lib/http/input_buffer.hpp"
#include "lib/http/socket_io.hpp"

#include <memory>

namespace routegate::http {

class PeerWatch : public std::enable_shared_from_this<PeerWatch> {
public:
  explicit PeerWatch(const InputBuffer& in) : in_(in) {}

  // Watches `socket`, known to `set` as `idler`, from now on.
  void bind(Socket& socket, Idler& idler, IdleSet& set);
  // Stops, and forgets the connection.
  void unbind();

  // A handler starts; the watch waits until the handler takes the signal and the body ended.
  void arm() { armed_ = true; }
  // The handler takes the signal.
  net::cancellation_slot take(bool bodyEnded);
  // The request body was read to its end.
  void bodyEnded() { start(); }
  // Readiness reported by the idle set while the connection is busy; true to go on watching.
  bool ready();
  // The handler returned: nothing it waits on may be cancelled any more.
  void stop();

  // Changes whenever the watch stops: a late completion that carries an older value is stale.
  unsigned generation() const { return generation_; }
  Socket* socket() const { return socket_; }

private:
  void start();
  // True when the watch should go on waiting.
  bool look();
  void waitForReadiness();

  const InputBuffer& in_;
  net::cancellation_signal signal_;
  Socket* socket_ = nullptr;
  Idler* idler_ = nullptr;
  IdleSet* set_ = nullptr;
  unsigned generation_ = 0;
  int waiting_ = 0;
  bool armed_ = false;  // a handler runs
  bool wanted_ = false; // and took the signal
  bool started_ = false;
  bool viaSet_ = false;
};

} // namespace routegate::http
