#include "lib/http/connection.hpp"

#include "lib/base/log.hpp"
#include "lib/http/connection_writer.hpp"
#include "lib/http/idle_set.hpp"
#include "lib/http/input_buffer.hpp"
#include "lib/http/request_body.hpp"
#include "lib/http/request_parser.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <execinfo.h>
#include <memory>
#include <sys/socket.h>
#include <vector>

namespace routegate::http {
namespace {

// What a handler may leave unread and still have the connection reused.
constexpr std::size_t drainLimit = 256 * 1024;
// Room for the largest header block and a little pipelined data behind it.
constexpr std::size_t readBufferMax = maxHeaderBytes + 8192;
// Closing with unread input makes the kernel reset the connection, which can destroy the
// answer in flight: input is read and dropped for a while first.
constexpr auto lingerTime = std::chrono::milliseconds(500);
constexpr std::size_t lingerBytes = 4 * 1024 * 1024;
constexpr std::size_t maxBacktrace = 65536;

// Watches for the client going away while a handler runs, after the request body has ended:
// through the loop's idle set, which reports the connection's readiness at no cost of its own,
// or with a readiness wait where the set cannot.
struct PeerWatch {
  net::cancellation_signal signal;
  Socket* socket = nullptr;
  const InputBuffer* in = nullptr;
  Idler* idler = nullptr; // the connection, as the idle set knows it
  unsigned generation = 0;
  int waiting = 0;
  bool armed = false;   // a handler runs
  bool wanted = false;  // and took the signal
  bool started = false;
  bool viaSet = false;
};
using PeerWatchPtr = std::shared_ptr<PeerWatch>;

// The idle set of the connection's event loop: looked up once, then remembered by the
// connection (the lookup takes the context's service lock).
IdleSet& setOf(const Idler& c, Socket& socket) {
  if (IdleSet* s = c.set()) return *s;
  return IdleSet::of(socket.get_executor().context());
}

enum class Peer { gone, data, quiet };

Peer peek(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peer::data;
  if (n == 0) return Peer::gone;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Peer::quiet;
  return Peer::gone;
}

void waitForPeer(const PeerWatchPtr& w);

// True when the watch should go on waiting.
bool lookAtPeer(PeerWatch& w) {
  if (!w.in->empty()) return false; // the next request is here already: the client is alive
  switch (peek(w.socket->native_handle())) {
  case Peer::gone:
    w.armed = false;
    w.signal.emit(net::cancellation_type::terminal);
    return false;
  case Peer::data:
    return false;
  case Peer::quiet:
    break;
  }
  return true;
}

void checkPeer(const PeerWatchPtr& w) {
  if (lookAtPeer(*w)) waitForPeer(w);
}

void waitForPeer(const PeerWatchPtr& w) {
  ++w->waiting;
  w->socket->async_wait(Socket::wait_read, [w, gen = w->generation](error_code ec) {
    --w->waiting;
    if (ec || !w->armed || w->generation != gen || !w->socket) return;
    checkPeer(w);
  });
}

// Neither way needs a first look of its own unless the set saw readiness already: the set
// reports what comes from now on, and a readiness wait reports what is already there at once.
void startWatch(const PeerWatchPtr& w) {
  if (!w->armed || !w->wanted || w->started || !w->socket) return;
  w->started = true;
  if (!w->in->empty()) return; // the next request is here already: the client is alive
  bool seen = false;
  if (w->idler) {
    if (setOf(*w->idler, *w->socket).watchBusy(*w->idler, w->socket->native_handle(), true, seen)) {
      w->viaSet = true;
      if (seen) lookAtPeer(*w);
      return;
    }
  }
  waitForPeer(w);
}

// Readiness reported by the idle set.
void peerReady(PeerWatch& w) {
  if (w.armed && w.started && w.viaSet && w.socket) lookAtPeer(w);
}

void stopWatch(PeerWatch& w) {
  w.armed = false;
  // Only a handler that took the signal can have left a handler in its slot.
  if (w.wanted) w.signal.slot().clear();
  w.wanted = false;
  w.started = false;
  ++w.generation;
  if (w.viaSet) {
    w.viaSet = false;
    bool seen = false;
    if (w.idler && w.socket)
      setOf(*w.idler, *w.socket).watchBusy(*w.idler, w.socket->native_handle(), false, seen);
  }
  if (w.waiting > 0 && w.socket) {
    error_code ec;
    w.socket->cancel(ec);
  }
}

std::string peerAddress(const Socket& socket) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  std::string out;
  if (addr.is_v6())
    out.append("[").append(addr.to_string()).append("]");
  else
    out = addr.to_string();
  out.push_back(':');
  out.append(std::to_string(ep.port()));
  return out;
}

std::string backtraceText() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  std::string out;
  char** names = ::backtrace_symbols(frames, n);
  if (!names) return out;
  for (int i = 0; i < n; ++i) {
    out.append(names[i]).push_back('\n');
    if (out.size() >= maxBacktrace) {
      out.resize(maxBacktrace);
      break;
    }
  }
  std::free(names);
  return out;
}

// A connection between requests: the socket and what serving it again needs, no coroutine.
struct IdleConnection final : Idler {
  IdleConnection(Socket s, const Handler& h) : socket(std::move(s)), handler(h) {}
  void wake(std::unique_ptr<Idler> self) override;
  void readyWhileBusy() override {
    if (watch) peerReady(*watch);
  }
  Socket socket;
  const Handler& handler;
  std::string remoteAddress;
  PeerWatch* watch = nullptr; // while a request is served
};
using IdlePtr = std::unique_ptr<IdleConnection>;

// What a connection needs while it serves requests. An idle connection holds none of it: a
// per-thread free list lends one out when a request arrives and takes it back once the input
// runs dry, so that idle keep-alive connections cost little more than their sockets.
class Work final : public ClientWatch {
public:
  Work()
      : in_(readBufferMax), body_(in_, parser_, [this] { startWatch(watch_); }),
        watch_(std::make_shared<PeerWatch>()) {
    watch_->in = &in_;
  }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  void bind(IdleConnection& c) {
    Socket& socket = c.socket;
    const std::string& remoteAddress = c.remoteAddress;
    conn_ = &c;
    c.watch = watch_.get();
    socket_ = &socket;
    watch_->idler = &c;
    body_.rebind(socket);
    writer_.rebind(socket);
    watch_->socket = &socket;
    request_.remoteAddress = remoteAddress;
    request_.body = &body_;
    request_.watch = this;
  }
  // However the connection ended (closed, broke, refused, panicked), the work state goes back
  // holding nothing of it: a request cut short leaves its bytes in the buffer otherwise, and
  // they would be read as the start of the next connection's request.
  void unbind() {
    stopWatch(*watch_);
    watch_->socket = nullptr;
    watch_->idler = nullptr;
    conn_->watch = nullptr;
    conn_ = nullptr;
    socket_ = nullptr;
    in_.clear();
    writer_.discard();
    resetRequest();
    request_.remoteAddress.clear();
  }

  // Serves requests while input is there. True when the connection goes idle (its input ran
  // dry between requests), false when it is done with.
  Task<bool> serve(const Handler& handler);

  // The watch begins once the body has been read to its end: before that, reading it is how the
  // handler learns that the client went away.
  net::cancellation_slot take() override {
    watch_->wanted = true;
    if (body_.complete()) startWatch(watch_);
    return watch_->signal.slot();
  }

private:
  void resetRequest();
  Task<void> replyAndClose(std::string_view reply);
  Task<void> lingerClose();
  void closeNow();
  void resetNow();

  IdleConnection* conn_ = nullptr;
  Socket* socket_ = nullptr;
  InputBuffer in_;
  RequestParser parser_;
  RequestBody body_;
  ConnectionWriter writer_;
  Request request_;
  PeerWatchPtr watch_;
};

// The spare work states of this thread (a connection stays on one thread for its whole life).
struct WorkPool {
  std::vector<std::unique_ptr<Work>> spare;
  bool alive = true;
  ~WorkPool() { alive = false; }
};
thread_local WorkPool workPool;
constexpr std::size_t maxSpareWork = 256;

class WorkLease {
public:
  explicit WorkLease(IdleConnection& c) {
    if (workPool.alive && !workPool.spare.empty()) {
      work_ = std::move(workPool.spare.back());
      workPool.spare.pop_back();
    } else {
      work_ = std::make_unique<Work>();
    }
    work_->bind(c);
  }
  ~WorkLease() {
    work_->unbind();
    if (workPool.alive && workPool.spare.size() < maxSpareWork)
      workPool.spare.push_back(std::move(work_));
  }
  WorkLease(const WorkLease&) = delete;
  WorkLease& operator=(const WorkLease&) = delete;
  Work& operator*() { return *work_; }

private:
  std::unique_ptr<Work> work_;
};

void Work::resetRequest() {
  request_.method.clear();
  request_.target.clear();
  request_.url.path.clear();
  request_.url.rawPath.clear();
  request_.url.rawQuery.clear();
  request_.version = 11;
  request_.host.clear();
  request_.fields.clear();
}

Task<bool> Work::serve(const Handler& handler) {
  Socket& socket = *socket_;
  for (bool first = true;; first = false) {
    // The client usually sends its next request only after reading this answer: the
    // connection goes idle without a read attempt that would only find nothing (the idle wait
    // re-arms readiness, so bytes that are already there end it at once).
    if (!first && in_.empty()) co_return true;
    if (first) {
      // Just accepted or woken by readiness: one read attempt, idle again if it finds nothing.
      IoResult r = tryRead(socket, in_.prepare());
      if (r.ec == net::error::would_block) co_return true;
      if (r.ec || r.bytes == 0) co_return false; // the client closed or the connection broke
      in_.commit(r.bytes);
    }
    resetRequest();
    parser_.start(request_);
    ParseStatus st = ParseStatus::needMore;
    for (;;) {
      if (!in_.empty()) {
        std::size_t used = 0;
        st = parser_.parseHeader(in_.data(), used);
        in_.consume(used);
        if (st != ParseStatus::needMore) break;
      }
      IoResult r = co_await fill(socket, in_);
      if (r.ec == net::error::no_buffer_space) {
        st = ParseStatus::tooLarge;
        break;
      }
      if (r.ec || r.bytes == 0) co_return false; // the client closed or the connection broke
    }
    if (st == ParseStatus::tooLarge) {
      co_await replyAndClose(headerTooLargeReply);
      co_return false;
    }
    if (st == ParseStatus::bad) {
      co_await replyAndClose(badRequestReply);
      co_return false;
    }

    body_.start(&writer_);
    writer_.start(request_.version, request_.isHead(), parser_.keepAlive(), &body_);
    watch_->armed = true;

    bool panicked = false;
    std::string failure;
    try {
      co_await handler(writer_, request_);
    } catch (const std::exception& e) {
      panicked = true;
      failure.append(e.what()).push_back('\n');
      failure.append(backtraceText());
    } catch (...) {
      panicked = true;
      failure.append("unknown exception\n");
      failure.append(backtraceText());
    }
    stopWatch(*watch_);
    if (panicked) {
      logLine("http: panic serving " + request_.remoteAddress + ": " + failure);
      writer_.discard();
      closeNow();
      co_return false;
    }

    if (!body_.complete() && !writer_.closeAfter()) {
      if (body_.awaitingContinue() || !co_await body_.drain(drainLimit)) writer_.markClose();
    }
    co_await writer_.finish();
    if (writer_.closeAfter()) {
      if (writer_.cutUnframed()) {
        resetNow();
      } else if (body_.complete() && in_.empty()) {
        closeNow();
      } else {
        co_await lingerClose();
      }
      co_return false;
    }
    // An idle connection keeps nothing of the request it served.
    resetRequest();
    in_.release();
  }
}

// A reset, not an orderly end, tells the client that what it received is not the whole answer.
void Work::resetNow() {
  ::linger l{1, 0};
  ::setsockopt(socket_->native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  error_code ec;
  socket_->close(ec);
}

void Work::closeNow() {
  error_code ec;
  socket_->shutdown(Socket::shutdown_send, ec);
  socket_->close(ec);
}

Task<void> Work::replyAndClose(std::string_view reply) {
  iovec p = piece(reply.data(), reply.size());
  if (co_await writeAll(*socket_, std::span<iovec>(&p, 1))) {
    closeNow();
    co_return;
  }
  co_await lingerClose();
}

Task<void> Work::lingerClose() {
  Socket& socket = *socket_;
  error_code ec;
  socket.shutdown(Socket::shutdown_send, ec);
  net::steady_timer timer(socket.get_executor());
  timer.expires_after(lingerTime);
  // The work state may serve another connection by the time a late expiry runs.
  timer.async_wait([w = watch_, gen = watch_->generation](error_code e) {
    if (!e && w->socket && w->generation == gen) {
      error_code ignored;
      w->socket->cancel(ignored);
    }
  });
  std::size_t dropped = in_.size();
  in_.consume(in_.size());
  while (dropped < lingerBytes) {
    IoResult r = co_await fill(socket, in_);
    if (r.ec || r.bytes == 0) break;
    dropped += in_.size();
    in_.consume(in_.size());
  }
  timer.cancel();
  socket.close(ec);
}


Task<void> serveActive(IdlePtr c);

void IdleConnection::wake(std::unique_ptr<Idler> self) {
  IdlePtr c(static_cast<IdleConnection*>(self.release()));
  auto executor = c->socket.get_executor();
  net::co_spawn(executor, serveActive(std::move(c)), logConnectionFailure);
}

// Waits for the next request in the thread's idle set; where the set cannot take the
// connection, with a readiness wait of its own. Either way an idle connection holds its socket
// and little else, and closes when the wait fails or is abandoned.
void park(IdlePtr c) {
  IdleSet& set = setOf(*c, c->socket);
  const int fd = c->socket.native_handle();
  std::unique_ptr<Idler> idler = std::move(c);
  if (set.park(idler, fd)) return;
  c.reset(static_cast<IdleConnection*>(idler.release()));
  Socket& socket = c->socket;
  socket.async_wait(Socket::wait_read, [c = std::move(c)](error_code ec) mutable {
    if (ec) return;
    IdleConnection& self = *c;
    self.wake(std::move(c));
  });
}

Task<void> serveActive(IdlePtr c) {
  // Always started from a completion handler (or from a connection's own task), never from an
  // initiating function: co_spawn need not post its completion to keep it from running inside
  // the caller, which would cost the thread one more pass through the reactor per request.
  (co_await net::detail::awaitable_thread_has_context_switched{}) = true;
  bool idle = false;
  {
    WorkLease work(*c);
    idle = co_await (*work).serve(c->handler);
  }
  if (idle) park(std::move(c));
}

} // namespace

void logConnectionFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    logLine(std::string("http: connection failed: ") + x.what());
  } catch (...) {
    logLine("http: connection failed");
  }
}

Task<void> serveConnection(Socket socket, const Handler& handler) {
  error_code ec;
  socket.non_blocking(true, ec);
  socket.set_option(net::ip::tcp::no_delay(true), ec);
  auto c = std::make_unique<IdleConnection>(std::move(socket), handler);
  c->remoteAddress = peerAddress(c->socket);
  co_await serveActive(std::move(c));
}

} // namespace routegate::http
