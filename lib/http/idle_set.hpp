#pragma once
// The connections of one event loop that wait for their next request. Each waits on its own
// socket's registration with the loop's reactor, as that registration stands: parking costs no
// system call and no re-registration, and the reactor's one readiness wait per pass serves
// every connection that became readable together. The set keeps the parked ones, to close them
// when the loop ends.
#include "lib/http/socket_io.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>

namespace routegate::http {

class IdleSet;
struct IdleWait;

// A connection that can wait in an idle set.
class Idler {
public:
  Idler() = default;
  Idler(const Idler&) = delete;
  Idler& operator=(const Idler&) = delete;
  virtual ~Idler();
  // Input (or a hang-up) arrived while parked: the set hands the connection back.
  virtual void wake(std::unique_ptr<Idler> self) = 0;
  // Input (or a hang-up) arrived while busy, for a connection that asked with watchBusy(). True
  // to go on watching: the connection looked and found nothing to act on.
  virtual bool readyWhileBusy() { return false; }
  // The set the connection joined, once it has.
  IdleSet* set() const { return set_; }
  // The set has seen the peer's end of input (or a failure) on the connection: a read finds it
  // behind whatever bytes come first. Its event is the last there will be, so the connection
  // must read to it before it waits again.
  bool peerEnded() const { return peerEnded_; }

private:
  friend class IdleSet;
  IdleWait* wait_ = nullptr; // once enrolled; a queued one outlives the connection
  IdleSet* set_ = nullptr;
  Idler* prev_ = nullptr;
  Idler* next_ = nullptr;
  bool parked_ = false;
  // An edge came while the connection was busy and nothing it did took it: none will come
  // for that input again.
  bool readySeen_ = false;
  bool busyWatch_ = false;
  bool peerEnded_ = false;
};

// One per event loop, kept by the loop's state (LoopState), which closes the connections still
// parked when the loop shuts down.
class IdleSet {
public:
  explicit IdleSet(boost::asio::io_context& ctx);

  // Keeps `c` (reading `socket`, an Asio socket of this loop) until input arrives, and wakes it
  // then. False when the socket could not join the set: `c` is left to the caller, to wait in
  // its own way.
  bool park(std::unique_ptr<Idler>& c, Socket& socket);
  // While `on`, readiness of the busy connection `c` is reported through readyWhileBusy(), at
  // once when some came since the connection last left the set. False when the set cannot
  // watch it.
  bool watchBusy(Idler& c, Socket& socket, bool on);

  // Takes `c` (not parked) out of the set for good, its socket already released from the
  // loop: for a connection that moves to another loop.
  void leave(Idler& c);

  IdleSet(const IdleSet&) = delete;
  IdleSet& operator=(const IdleSet&) = delete;
  ~IdleSet();

  // Closes the connections still parked; parks none from now on.
  void closeAll();

private:
  friend class Idler;
  friend struct IdleWait;
  static void completed(IdleWait& w, bool run);
  bool enrol(Idler& c, Socket& socket);
  // `c` is in this set, enrolled (with `socket`) first if it was in none.
  bool joined(Idler& c, Socket& socket);
  void forget(Idler& c);
  // Queues the wait of `c`; `readyNow`: completed at once, as by an edge.
  void startWait(Idler& c, bool readyNow = false);
  void link(Idler& c);
  void unlink(Idler& c);

  struct State;
  std::unique_ptr<State> state_;
};

} // namespace routegate::http
