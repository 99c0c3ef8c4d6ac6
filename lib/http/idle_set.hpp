#pragma once
// The connections of one event loop that wait for their next request. They sit in an epoll set
// of their own, edge-triggered, each added once; the loop watches that set as one descriptor.
// Parking a connection then costs no system call and holds no pending operation, and one
// readiness wait of the loop serves every connection that became readable together.
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>

namespace routegate::http {

class IdleSet;

// A connection that can wait in an idle set.
class Idler {
public:
  Idler() = default;
  Idler(const Idler&) = delete;
  Idler& operator=(const Idler&) = delete;
  virtual ~Idler();
  // Input (or a hang-up) arrived while parked: the set hands the connection back.
  virtual void wake(std::unique_ptr<Idler> self) = 0;
  // Input (or a hang-up) arrived while busy, for a connection that asked with watchBusy().
  virtual void readyWhileBusy() {}
  // The set the connection joined, once it has.
  IdleSet* set() const { return set_; }
  // The set has seen the peer's end of input (or a failure) on the connection: a read finds it
  // behind whatever bytes come first. Its event is the last there will be, so the connection
  // must read to it before it waits again.
  bool peerEnded() const { return peerEnded_; }

private:
  friend class IdleSet;
  IdleSet* set_ = nullptr; // once enrolled
  std::uint32_t slot_ = 0;
  Idler* prev_ = nullptr;
  Idler* next_ = nullptr;
  bool parked_ = false;
  bool readyWhileActive_ = false;
  bool busyWatch_ = false;
  bool peerEnded_ = false;
};

// One per event loop, kept by the loop's state (LoopState), which closes the connections still
// parked when the loop shuts down.
class IdleSet {
public:
  explicit IdleSet(boost::asio::io_context& ctx);

  // Keeps `c` (reading descriptor `fd`) until input arrives, and wakes it then. False when the
  // descriptor could not join the set: `c` is left to the caller, to wait in its own way.
  bool park(std::unique_ptr<Idler>& c, int fd);
  // While `on`, readiness of the busy connection `c` is reported through readyWhileBusy().
  // False when the set cannot watch it. `seen` tells that readiness came since the connection
  // last left the set (reported already or not): the caller looks for itself.
  bool watchBusy(Idler& c, int fd, bool on, bool& seen);

  // Takes `c` (reading descriptor `fd`, not parked) out of the set for good, the descriptor
  // staying open: for a connection that moves to another loop.
  void leave(Idler& c, int fd);

  IdleSet(const IdleSet&) = delete;
  IdleSet& operator=(const IdleSet&) = delete;
  ~IdleSet();

  // Closes the connections still parked; parks none from now on.
  void closeAll();

private:
  friend class Idler;
  void watch();
  void harvest();
  bool enrol(Idler& c, int fd);
  void forget(Idler& c);
  void wakeSoon(Idler& c);
  void link(Idler& c);
  void unlink(Idler& c);

  struct State;
  std::unique_ptr<State> state_;
};

} // namespace routegate::http
