#include "lib/http/connection.hpp"

#include "lib/base/log.hpp"
#include "lib/base/loose_socket.hpp"
#include "lib/http/exchange.hpp"
#include "lib/http/loop_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <execinfo.h>
#include <memory>
#include <sys/socket.h>

namespace routegate::http {
namespace {

// What a handler may leave unread and still have the connection reused.
constexpr std::size_t drainLimit = 256 * 1024;
// Closing with unread input makes the kernel reset the connection, which can destroy the
// answer in flight: input is read and dropped for a while first.
constexpr auto lingerTime = std::chrono::milliseconds(500);
constexpr std::size_t lingerBytes = 4 * 1024 * 1024;
constexpr std::size_t maxBacktrace = 65536;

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

class Connection final : public Idler {
public:
  Connection(Socket socket, const Handlers& handlers)
      : Connection(std::move(socket), handlers, std::string()) {}
  // For a connection that came from another loop, its peer's address known already.
  Connection(Socket socket, const Handlers& handlers, std::string remoteAddress)
      : socket_(std::move(socket)), handlers_(handlers),
        loop_(LoopState::of(socket_.get_executor().context())),
        remoteAddress_(remoteAddress.empty() ? peerAddress(socket_) : std::move(remoteAddress)) {
    loop_.connectionOpened();
  }
  ~Connection() override {
    giveBack();
    loop_.connectionClosed();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves what has arrived where it is (just accepted, or woken from idle), and leaves the
  // rest to the coroutine at the first thing that waits.
  static void start(std::unique_ptr<Connection> self);

private:
  enum class State { reading, serving, finishing, idle, lingering, closed };

  // Where a pass over the connection stands when it stops, or where the coroutine takes over.
  enum class Step {
    next,    // an answer went out: the next request may be in the input already
    midHead, // a head is partly parsed: more input is needed
    refused, // the head was refused: the fixed 400 or 431, then close
    handler, // a head is parsed and the answer begun: the handler runs as a coroutine
    sending, // the answer is complete but the socket took only part of it
    lingering,
    idle,
    closed,
  };

  void borrow();
  void giveBack();
  void wake(std::unique_ptr<Idler> self) override;
  bool readyWhileBusy() override { return ex_ && ex_->watch().ready(); }
  static void park(std::unique_ptr<Connection> self);
  // Hands the connection's socket to loop `to`, where it goes idle; false when it stays here.
  static bool moveTo(std::unique_ptr<Connection>& self, LoopState& to);
  // From `from` until the connection parks or closes.
  static Task<void> run(std::unique_ptr<Connection> self, Step from);

  // Serves the requests that need no wait, from a read attempt on: stops at idle, closed, or
  // the step where the coroutine has to go on.
  Step serveNow();
  // Serves requests from `at` while input is there. True when the connection goes idle (its
  // input ran dry between requests), false when it is closed.
  Task<bool> serve(Step at);
  // Both paths: the answer to a parsed head begins.
  void beginAnswer();
  // Both paths: the answer went out; what comes next (next, lingering or closed).
  Step afterAnswer();
  void reportPanic(const std::exception_ptr& e);
  Task<void> replyAndClose(std::string_view reply);
  Task<void> lingerClose();
  void closeNow();
  void resetNow();

  Socket socket_;
  const Handlers& handlers_;
  LoopState& loop_;
  const std::string remoteAddress_;
  // Lent by the loop while reading, serving, finishing or lingering; ex_ is its address then.
  std::unique_ptr<Exchange> lease_;
  Exchange* ex_ = nullptr;
  ParseStatus headStatus_ = ParseStatus::needMore; // of the head refused
  State state_ = State::reading;
};

void Connection::borrow() {
  lease_ = loop_.lend();
  lease_->bind(socket_, *this, loop_.idleSet(), remoteAddress_);
  ex_ = lease_.get();
}

void Connection::giveBack() {
  if (!lease_) return;
  ex_ = nullptr;
  loop_.giveBack(std::move(lease_));
}

void Connection::start(std::unique_ptr<Connection> self) {
  Connection& c = *self;
  c.state_ = State::reading;
  c.borrow();
  Step at = Step::closed;
  try {
    at = c.serveNow();
  } catch (...) {
    logConnectionFailure(std::current_exception());
    return; // the connection closes, its exchange goes back
  }
  switch (at) {
  case Step::closed: return;
  case Step::idle:
    c.giveBack();
    park(std::move(self));
    return;
  default: {
    using H = LoopState::HandOver;
    if (at == Step::midHead) c.loop_.handedOver(H::midHead);
    if (at == Step::handler) c.loop_.handedOver(H::handler);
    if (at == Step::sending) c.loop_.handedOver(H::sending);
    auto executor = c.socket_.get_executor();
    net::co_spawn(executor, run(std::move(self), at), logConnectionFailure);
  }
  }
}

Task<void> Connection::run(std::unique_ptr<Connection> self, Step from) {
  // Always started from a completion (an accept, or readiness from the idle set): awaiting an
  // inline dispatch tells co_spawn so, and it then need not post its own completion to keep it
  // from running inside the caller, which would cost the loop one more pass per request.
  co_await net::dispatch(net::use_awaitable);
  const bool idle = co_await self->serve(from);
  self->giveBack();
  if (idle) park(std::move(self));
}

void Connection::wake(std::unique_ptr<Idler> self) {
  start(std::unique_ptr<Connection>(static_cast<Connection*>(self.release())));
}

// Waits for the next request in the loop's idle set; where the set cannot take the connection,
// with a readiness wait of its own. Either way an idle connection holds its socket and little
// else, and closes when the wait fails or is abandoned.
void Connection::park(std::unique_ptr<Connection> self) {
  self->state_ = State::idle;
  if (LoopState* to = self->loop_.takeMove(); to && moveTo(self, *to)) return;
  IdleSet& set = self->loop_.idleSet();
  Socket& own = self->socket_;
  std::unique_ptr<Idler> idler = std::move(self);
  if (set.park(idler, own)) return;
  self.reset(static_cast<Connection*>(idler.release()));
  Socket& socket = self->socket_;
  socket.async_wait(Socket::wait_read, [c = std::move(self)](error_code ec) mutable {
    if (ec) return;
    Connection& conn = *c;
    conn.wake(std::move(c));
  });
}

bool Connection::moveTo(std::unique_ptr<Connection>& self, LoopState& to) {
  error_code ec;
  LooseSocket moving = LooseSocket::takeFrom(self->socket_, ec);
  if (ec) return false;
  // Out of this loop's idle set too; the descriptor stays open, held by the move.
  if (IdleSet* set = self->set()) set->leave(*self);
  std::string address = self->remoteAddress_;
  const Handlers& handlers = self->handlers_;
  self.reset();
  net::post(to.context(),
            [&to, &handlers, address = std::move(address), moving = std::move(moving)]() mutable {
              error_code ec;
              Socket socket = moving.attach(to.context().get_executor(), ec);
              if (ec) return;
              // Input that came meanwhile is reported when the connection joins this loop's idle
              // set.
              park(std::make_unique<Connection>(std::move(socket), handlers, std::move(address)));
            });
  return true;
}

void Connection::beginAnswer() {
  Exchange& ex = *ex_;
  state_ = State::serving;
  ex.body.start(&ex.writer);
  ex.writer.start(ex.request.version, ex.request.isHead(), ex.parser.keepAlive(), &ex.body);
  ex.watch().arm();
}

Connection::Step Connection::afterAnswer() {
  Exchange& ex = *ex_;
  if (ex.writer.closeAfter()) {
    if (ex.writer.cutUnframed()) {
      resetNow();
      return Step::closed;
    }
    if (ex.body.complete() && ex.in.empty()) {
      closeNow();
      return Step::closed;
    }
    return Step::lingering;
  }
  // Pipelined input stays for the next request; the rest of this one goes.
  ex.clearRequest();
  ex.in.release();
  return Step::next;
}

void Connection::reportPanic(const std::exception_ptr& e) {
  std::string failure;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    failure.append(x.what()).push_back('\n');
  } catch (...) {
    failure.append("unknown exception\n");
  }
  failure.append(backtraceText());
  logLine("http: panic serving " + ex_->request.remoteAddress + ": " + failure);
  closeNow();
}

Connection::Step Connection::serveNow() {
  Exchange& ex = *ex_;
  for (bool first = true;; first = false) {
    state_ = State::reading;
    // The client usually sends its next request only after reading this answer: the
    // connection goes idle without a read attempt that would only find nothing (bytes that
    // arrive later wake it from the idle set). Not when the last read filled the buffer: more
    // may wait in the socket, and no readiness edge would come for them. Nor when the client's
    // end came with its last bytes: no edge would come for that either.
    if (!first && ex.in.empty() && !ex.in.filledByLastRead() && !peerEnded()) return Step::idle;
    if (ex.in.empty()) {
      IoResult r = tryRead(socket_, ex.in.prepare());
      if (r.ec == net::error::would_block) return Step::idle;
      if (r.ec || r.bytes == 0) { // the client closed or the connection broke
        state_ = State::closed;
        return Step::closed;
      }
      ex.in.commit(r.bytes);
    }
    ex.clearRequest();
    ex.parser.start(ex.request);
    std::size_t used = 0;
    const ParseStatus st = ex.parser.parseHeader(ex.in.data(), used);
    ex.in.consume(used);
    if (st == ParseStatus::needMore) return Step::midHead;
    if (st == ParseStatus::tooLarge || st == ParseStatus::bad) {
      headStatus_ = st;
      return Step::refused;
    }

    beginAnswer();
    // A body, or an answer that has to wait: the coroutine serves it.
    if (!ex.body.complete() || !handlers_.now) return Step::handler;
    bool answered = false;
    try {
      answered = handlers_.now(ex.writer, ex.request);
    } catch (...) {
      ex.watch().stop();
      reportPanic(std::current_exception());
      return Step::closed;
    }
    if (!answered) return Step::handler;
    ex.watch().stop();
    loop_.answeredInline();

    state_ = State::finishing;
    if (!ex.writer.finishNow()) return Step::sending;
    if (Step next = afterAnswer(); next != Step::next) return next;
  }
}

Task<bool> Connection::serve(Step at) {
  Exchange& ex = *ex_;
  for (;; at = Step::next) {
    if (at == Step::next || at == Step::midHead) {
      // Next: the input may hold the next request; a read attempt when it is empty but the last
      // read filled it or the client's end came (as in serveNow()). Mid-head: the input holds
      // the part of a line the parser waits to see whole.
      bool parseFirst = at != Step::midHead;
      if (at != Step::midHead) {
        state_ = State::reading;
        if (ex.in.empty() && !ex.in.filledByLastRead() && !peerEnded()) co_return true;
        if (ex.in.empty()) {
          IoResult r = tryRead(socket_, ex.in.prepare());
          if (r.ec == net::error::would_block) co_return true;
          if (r.ec || r.bytes == 0) { // the client closed or the connection broke
            state_ = State::closed;
            co_return false;
          }
          ex.in.commit(r.bytes);
        }
        ex.clearRequest();
        ex.parser.start(ex.request);
      }
      ParseStatus st = ParseStatus::needMore;
      for (;;) {
        if (parseFirst && !ex.in.empty()) {
          std::size_t used = 0;
          st = ex.parser.parseHeader(ex.in.data(), used);
          ex.in.consume(used);
          if (st != ParseStatus::needMore) break;
        }
        parseFirst = true;
        IoResult r = co_await fill(socket_, ex.in);
        if (r.ec == net::error::no_buffer_space) {
          st = ParseStatus::tooLarge;
          break;
        }
        if (r.ec || r.bytes == 0) { // the client closed or the connection broke
          state_ = State::closed;
          co_return false;
        }
      }
      if (st == ParseStatus::tooLarge || st == ParseStatus::bad) {
        headStatus_ = st;
        at = Step::refused;
      } else {
        beginAnswer();
        at = Step::handler;
      }
    }
    if (at == Step::refused) {
      co_await replyAndClose(headStatus_ == ParseStatus::tooLarge ? headerTooLargeReply
                                                                  : badRequestReply);
      co_return false;
    }

    if (at == Step::handler) {
      loop_.answeredByCoroutine();
      std::exception_ptr panic;
      try {
        co_await handlers_.handler(ex.writer, ex.request);
      } catch (...) {
        panic = std::current_exception();
      }
      ex.watch().stop();
      if (panic) {
        reportPanic(panic);
        co_return false;
      }
      state_ = State::finishing;
      if (!ex.body.complete() && !ex.writer.closeAfter()) {
        if (ex.body.awaitingContinue() || !co_await ex.body.drain(drainLimit))
          ex.writer.markClose();
      }
      at = Step::sending;
    }
    if (at == Step::sending) {
      co_await ex.writer.finish();
      at = afterAnswer();
      if (at == Step::closed) co_return false;
    }
    if (at == Step::lingering) {
      co_await lingerClose();
      co_return false;
    }
  }
}

void Connection::closeNow() {
  state_ = State::closed;
  error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  socket_.close(ec);
}

// A reset, not an orderly end, tells the client that what it received is not the whole answer.
void Connection::resetNow() {
  state_ = State::closed;
  ::linger l{1, 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  error_code ec;
  socket_.close(ec);
}

Task<void> Connection::replyAndClose(std::string_view reply) {
  iovec p = ioPiece(reply.data(), reply.size());
  if (co_await writeAll(socket_, std::span<iovec>(&p, 1))) {
    closeNow();
    co_return;
  }
  co_await lingerClose();
}

Task<void> Connection::lingerClose() {
  state_ = State::lingering;
  Exchange& ex = *ex_;
  error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  net::steady_timer timer(socket_.get_executor());
  timer.expires_after(lingerTime);
  // The exchange may serve another connection by the time a late expiry runs.
  timer.async_wait([w = ex.sharedWatch(), gen = ex.watch().generation()](error_code e) {
    if (!e && w->socket() && w->generation() == gen) {
      error_code ignored;
      w->socket()->cancel(ignored);
    }
  });
  std::size_t dropped = ex.in.size();
  ex.in.consume(ex.in.size());
  while (dropped < lingerBytes) {
    IoResult r = co_await fill(socket_, ex.in);
    if (r.ec || r.bytes == 0) break;
    dropped += ex.in.size();
    ex.in.consume(ex.in.size());
  }
  timer.cancel();
  state_ = State::closed;
  socket_.close(ec);
}

} // namespace

void logConnectionFailure(const std::exception_ptr& e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    logLine(std::string("http: connection failed: ") + x.what());
  } catch (...) {
    logLine("http: connection failed");
  }
}

Task<void> serveConnection(Socket socket, const Handlers& handlers) {
  error_code ec;
  socket.non_blocking(true, ec);
  socket.set_option(net::ip::tcp::no_delay(true), ec);
  Connection::start(std::make_unique<Connection>(std::move(socket), handlers));
  co_return;
}

} // namespace routegate::http
