// libFuzzer target for whole connections: one server in this process, on loopback, with routes
// that answer at once (inline, where the request arrived) and routes that need the connection's
// coroutine (a body read, a handler that suspends). Each input is a byte stream sent on a fresh
// connection twice: in one write, and in pieces the input chooses (see Splits), each piece read
// by the server before the next one is sent, so that it really sees them apart. Then the client
// half-closes and reads to the end. What the server sends must be the same both times (the Date
// values aside): no answer may depend on how the request bytes arrived, nor on the path that
// served it.
//
// An input: the Splits prefix (a count byte and that many sizes), a fill byte and two position
// bytes, then the stream. A fill byte n > 0 puts n * 8 KiB of "a" into the stream at the
// position (big-endian, modulo the stream's size plus one): heads past the header limit and
// bodies past the server's buffers, from a small input.
#include "fuzz_check.hpp"
#include "lib/base/unique_fd.hpp"
#include "lib/http/router.hpp"
#include "lib/http/server.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace routegate::fuzz {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The echo route answers with at most this much of a body; the connection drains the rest.
constexpr std::size_t echoLimit = 64 * 1024;
// Pieces of the split stream; what is left after the last one goes in one more write.
constexpr std::size_t maxPieces = 16;
// A piece the server has not read by then is followed anyway: the answers must not depend on
// it either. It reads within microseconds unless it is starved (a busy machine), and a piece
// sent early would only blur what the input chose.
constexpr auto consumeWait = 1s;
// The unit of the fill: 255 of them go well past the header limit.
constexpr std::size_t fillUnit = 8 * 1024;
// After the client's end, the server ends the connection well within this; longer is a hang.
constexpr auto endWait = 5s;
// Answers to one input are far smaller; more is a server that does not stop.
constexpr std::size_t replyLimit = 64 * 1024 * 1024;

// What the "now" routes answer: the request line back, so that pipelined answers differ.
std::string nowText(const http::Request& r) { return "now " + r.method + " " + r.target + "\n"; }

bool answerNow(http::ResponseWriter& w, http::Request& r) { return w.writeNow(nowText(r)); }

Task<void> answer(http::ResponseWriter& w, http::Request& r) {
  if (!answerNow(w, r)) co_await w.write(nowText(r));
}

// GCC 12 takes the frames of these coroutines, from Asio's frame allocator, for mismatched
// new and delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Reads the body (up to echoLimit, exactly, however the reads fall) and sends it back.
Task<void> echo(http::ResponseWriter& w, http::Request& r) {
  std::string body;
  char buf[1024];
  while (body.size() < echoLimit) {
    std::size_t room = std::min(sizeof buf, echoLimit - body.size());
    IoResult res = co_await r.body->read(std::span<char>(buf, room));
    if (res.ec) {
      w.writeHeader(400);
      co_await w.write("read failed: " + res.ec.message() + "\n");
      co_return;
    }
    if (res.bytes == 0) break;
    body.append(buf, res.bytes);
  }
  co_await w.write("echo " + r.method + " " + r.target + " " + std::to_string(body.size()) + "\n");
  co_await w.write(body);
}

// Suspends once before answering: a handler with no immediate form that really waits.
Task<void> waitThenAnswer(http::ResponseWriter& w, http::Request& r) {
  co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
  co_await w.write("waited " + r.method + " " + r.target + "\n");
}
#pragma GCC diagnostic pop

std::shared_ptr<const http::Router> routes() {
  auto router = std::make_shared<http::Router>();
  router->handle("/now", answer, answerNow);
  router->handle("/static/", answer, answerNow); // a subtree, "/static" redirected to it
  router->handle("/echo", echo);
  router->handle("/wait", waitThenAnswer);
  return router;
}

// The server, started at the first input and stopped when the process exits.
class Fixture {
public:
  Fixture() : server_(http::Router::handlers(routes()), http::ServerOptions{1, 0ms}) {
    error_code ec = server_.listen("0");
    if (ec) {
      std::fprintf(stderr, "connection_fuzz: cannot listen: %s\n", ec.message().c_str());
      std::abort();
    }
    port_ = server_.port();
    thread_ = std::thread([this] { server_.run(); });
  }
  ~Fixture() {
    server_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }
  http::AnswerPaths answerPaths() const { return server_.answerPaths(); }

private:
  http::Server server_;
  unsigned short port_ = 0;
  std::thread thread_;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

int localPort(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? portOf(a) : -1;
}

int peerPort(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? portOf(a) : -1;
}

// The server's end of a connection is in this process: found among its descriptors by the
// two ports, it tells (by what it holds unread) when the server has read what was sent.
bool serverSide(int fd, int serverPort, int clientPort) {
  return localPort(fd) == serverPort && peerPort(fd) == clientPort;
}

int findServerSide(int serverPort, int clientPort) {
  const auto deadline = Clock::now() + endWait;
  while (Clock::now() < deadline) {
    if (DIR* d = ::opendir("/proc/self/fd")) {
      int found = -1;
      while (dirent* e = ::readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (fd > 2 && fd != ::dirfd(d) && serverSide(fd, serverPort, clientPort)) found = fd;
      }
      ::closedir(d);
      if (found >= 0) return found;
    }
    std::this_thread::yield(); // not accepted yet
  }
  return -1;
}

void breathe() {
  timespec t{0, 20'000};
  ::nanosleep(&t, nullptr);
}

// One client connection; what the server sends is collected as it comes, so that the server
// never blocks on a full socket while the client writes.
class Client {
public:
  explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    FUZZ_CHECK(fd_);
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Each closed connection stays in TIME_WAIT for a minute, and a fuzzer makes hundreds a
    // second: spread over the loopback network's addresses, they never use up the ports of one.
    static unsigned connections = 0;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + connections++ % 250);
    ::setsockopt(fd_.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK) == 0);
    // Non-blocking, so that a signal (libFuzzer's timer) cannot cut the connect short.
    int err = 0;
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd_.get(), POLLOUT, 0};
        int ready;
        while ((ready = ::poll(&p, 1, 5000)) < 0 && errno == EINTR) {
        }
        socklen_t n = sizeof err;
        if (ready <= 0 || ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &n) != 0)
          err = ETIMEDOUT;
      }
    }
    if (err != 0) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(err));
      fail("the server takes a connection", __FILE__, __LINE__);
    }
  }

  int port() const { return localPort(fd_.get()); }

  // False when the server's end no longer takes bytes (it closed).
  bool send(std::string_view bytes) {
    const auto deadline = Clock::now() + endWait;
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      FUZZ_CHECK(Clock::now() < deadline); // the server stopped reading and did not close
      pollfd p{fd_.get(), POLLIN | POLLOUT, 0};
      ::poll(&p, 1, 10);
      collect();
    }
    return true;
  }

  // Waits until the server's end `serverFd` holds nothing unread, collecting meanwhile.
  void waitConsumed(int serverFd, int serverPort) {
    const int clientPort = port();
    const auto deadline = Clock::now() + consumeWait;
    for (;;) {
      int unread = 0;
      // A closed or reused descriptor: the server is done with this connection.
      if (!serverSide(serverFd, serverPort, clientPort)) return;
      if (::ioctl(serverFd, FIONREAD, &unread) != 0 || unread == 0) return;
      if (Clock::now() >= deadline) return;
      collect();
      breathe();
    }
  }

  // Half-closes and reads to the server's end.
  std::string finish() {
    ::shutdown(fd_.get(), SHUT_WR);
    const auto deadline = Clock::now() + endWait;
    while (!ended_) {
      if (Clock::now() >= deadline) {
        std::fprintf(stderr, "what came before the server stopped:\n%s\n", reply_.c_str());
        fail("the server ends the connection after the client's end", __FILE__, __LINE__);
      }
      pollfd p{fd_.get(), POLLIN, 0};
      ::poll(&p, 1, 50);
      collect();
    }
    return std::move(reply_);
  }

private:
  void collect() {
    char buf[65536];
    while (!ended_) {
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        reply_.append(buf, static_cast<std::size_t>(n));
        FUZZ_CHECK(reply_.size() < replyLimit);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      // The end, orderly or a reset: which one it is may depend on when the bytes came (a
      // server that closed before the rest of them arrived), what came before it may not.
      ended_ = true;
    }
  }

  UniqueFd fd_;
  std::string reply_;
  bool ended_ = false;
};

std::string converse(std::string_view bytes) {
  Client c(fixture().port());
  c.send(bytes);
  return c.finish();
}

std::string converseInPieces(std::string_view bytes, Splits splits) {
  const int serverPort = fixture().port();
  Client c(fixture().port());
  const int serverFd = findServerSide(serverPort, c.port());
  FUZZ_CHECK(serverFd >= 0); // the server accepts
  for (std::size_t piece = 1; !bytes.empty(); ++piece) {
    std::size_t n = splits.next();
    if (n == 0 || n > bytes.size() || piece == maxPieces) n = bytes.size();
    if (!c.send(bytes.substr(0, n))) break;
    bytes.remove_prefix(n);
    if (!bytes.empty()) c.waitConsumed(serverFd, serverPort);
  }
  return c.finish();
}

// Every Date value replaced by the same text (of the same length, so framing stays as it was).
std::string withoutDates(std::string s) {
  constexpr std::string_view name = "\r\nDate: ";
  for (std::size_t at = s.find(name); at != std::string::npos; at = s.find(name, at + 1)) {
    std::size_t begin = at + name.size();
    std::size_t end = s.find("\r\n", begin);
    if (end == std::string::npos) break;
    std::fill(s.begin() + static_cast<std::ptrdiff_t>(begin),
              s.begin() + static_cast<std::ptrdiff_t>(end), '-');
  }
  return s;
}

} // namespace

// For the test that the seeds reach both paths.
http::AnswerPaths connectionFuzzAnswerPaths() { return fixture().answerPaths(); }

} // namespace routegate::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace routegate::fuzz;
  Bytes in(data, size);
  Splits splits(in);
  const std::size_t fill = in.byte() * fillUnit;
  std::size_t at = std::size_t{in.byte()} << 8;
  at |= in.byte();
  std::string stream(in.rest());
  stream.insert(at % (stream.size() + 1), fill, 'a');

  std::string atOnce = withoutDates(converse(stream));
  FUZZ_CHECK(atOnce.empty() || atOnce.starts_with("HTTP/1.1 "));
  std::string inPieces = withoutDates(converseInPieces(stream, splits));
  if (inPieces != atOnce) {
    std::fprintf(stderr, "in one write:\n%s\n--- in pieces:\n%s\n---\n", atOnce.c_str(),
                 inPieces.c_str());
  }
  FUZZ_CHECK(inPieces == atOnce);
  return 0;
}
