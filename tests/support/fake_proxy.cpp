/*
 * Each accepted connection gets its own thread, which reads one request head through a LineReader,
 * records it, and then refuses it, relays it upstream or turns the connection into a tunnel. The
 * reader may hold bytes from beyond the head, so the body must be copied through that same reader,
 * and a tunnel must empty it before reading the socket directly. Client and upstream sockets are
 * registered by track and released by closeTracked, both under mutex_, so the destructor can wake
 * blocked threads by shutting down their sockets before it joins them.
 */
#include "tests/support/fake_proxy.hpp"

#include "lib/base/ascii.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace routegate::test {
namespace {

// The bound applies to each wait, not to the connection as a whole: a peer that sends one byte
// every 9 s never reaches it.
constexpr int kIdleMs = 10000;          // a stuck peer ends its connection after this
constexpr std::size_t kMaxHead = 65536; // header block limit

// MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE, which by
// default ends the whole test process. On false, part of the data may already have gone out.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Head {
  std::string startLine;
  std::vector<std::pair<std::string, std::string>> fields;

  std::optional<std::string> field(std::string_view name) const {
    for (const auto& [k, v] : fields)
      if (equalsIgnoreCase(k, name)) return v;
    return std::nullopt;
  }
};

// Keeps field order and duplicates, and skips lines without a colon. In "GET / HTTP/1.1\r\nA:
// 1\r\n\r\n" the first CRLF is at 14, the field line starts at 16 and gives {"A", "1"}, and the
// empty line at 22 ends the loop.
Head parseHead(std::string_view text) {
  Head head;
  std::size_t pos = text.find("\r\n");
  head.startLine = std::string(text.substr(0, pos));
  while (pos != std::string_view::npos && pos + 2 < text.size()) {
    const std::size_t start = pos + 2;
    pos = text.find("\r\n", start);
    const std::string_view line = text.substr(start, pos - start);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    head.fields.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trimSpaceTab(line.substr(colon + 1))));
  }
  return head;
}

enum class Framing { none, length, chunked, untilClose };

struct BodyFraming {
  Framing kind = Framing::none;
  std::size_t length = 0;
};

// The order of the checks matters: answers that cannot carry a body come first, whatever length
// they state, and chunked wins over Content-Length. With neither field a response runs until
// close, but a request has no body, because its sender keeps the connection open to wait for the
// answer.
BodyFraming framingOf(const Head& head, bool response, int status = 200, bool headRequest = false) {
  if (response && (headRequest || status / 100 == 1 || status == 204 || status == 304)) return {};
  if (const auto te = head.field("Transfer-Encoding")) {
    std::string lower(*te);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower.find("chunked") != std::string::npos) return {Framing::chunked, 0};
  }
  if (const auto cl = head.field("Content-Length"))
    return {Framing::length, static_cast<std::size_t>(std::strtoull(cl->c_str(), nullptr, 10))};
  return response ? BodyFraming{Framing::untilClose, 0} : BodyFraming{};
}

} // namespace

// Buffered reads from one socket, with the idle bound on every wait.
class LineReader {
public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Bytes up to and including `delim`, or nullopt on close, timeout or past `max`.
  std::optional<std::string> readThrough(std::string_view delim, std::size_t max) {
    for (;;) {
      if (const auto at = buf_.find(delim); at != std::string::npos) {
        std::string out = buf_.substr(0, at + delim.size());
        buf_.erase(0, at + delim.size());
        return out;
      }
      // The limit is tested only after the search fails, so the buffer can outgrow `max` by one
      // read, and a delimiter found in that excess still counts.
      if (buf_.size() > max || !fill()) return std::nullopt;
    }
  }

  // Drains the buffer before touching the socket and leaves bytes beyond `n` buffered for the next
  // read. On false, some of the bytes may already have been passed on.
  bool copyExact(std::size_t n, int out) {
    while (n > 0) {
      if (buf_.empty() && !fill()) return false;
      const std::size_t take = std::min(n, buf_.size());
      if (!sendAll(out, std::string_view(buf_).substr(0, take))) return false;
      buf_.erase(0, take);
      n -= take;
    }
    return true;
  }

  void copyUntilClose(int out) {
    while (!buf_.empty() || fill()) {
      if (!sendAll(out, buf_)) return;
      buf_.clear();
    }
  }

  // Copies a body with its framing bytes unchanged; `out` < 0 drops it.
  bool copyBody(const BodyFraming& framing, int out) {
    switch (framing.kind) {
    case Framing::none: return true;
    case Framing::length: return copyExact(framing.length, out);
    case Framing::untilClose: copyUntilClose(out); return true;
    case Framing::chunked:
      for (;;) {
        const auto line = readThrough("\r\n", kMaxHead);
        if (!line || !sendAll(out, *line)) return false;
        const std::size_t size = std::strtoull(line->c_str(), nullptr, 16);
        // Leaves only the inner loop, not the switch, so control goes on to the trailer fields.
        if (size == 0) break;
        // The extra 2 is the CRLF that ends each chunk: a size line of "1a" means 26 data bytes,
        // so 28 are copied.
        if (!copyExact(size + 2, out)) return false;
      }
      for (;;) { // trailer fields, then the blank line
        const auto line = readThrough("\r\n", kMaxHead);
        if (!line || !sendAll(out, *line)) return false;
        if (*line == "\r\n") return true;
      }
    }
    return false;
  }

  // Hands over what was read past the head and leaves the buffer empty, so no byte is delivered
  // twice.
  std::string takeBuffered() { return std::exchange(buf_, {}); }

private:
  // False covers close, timeout and socket error alike; callers cannot tell them apart.
  bool fill() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, kIdleMs);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      char chunk[16384];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buf_;
};

namespace {

// sendAll to a dropped destination: a descriptor of -1 swallows the bytes.
bool sinkOrSend(int fd, std::string_view data) { return fd < 0 || sendAll(fd, data); }

} // namespace

FakeProxy::FakeProxy() : FakeProxy(Options{}) {}

// The address leaves the port at 0, so the kernel picks a free one and getsockname reads it back.
// If any step fails, nothing is thrown: port_ stays 0 and no accept thread starts.
FakeProxy::FakeProxy(Options options) : options_(std::move(options)), refuse_(options_.refuse) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeProxy::~FakeProxy() {
  // Must be set before the sweep over openFds_ below: a socket registered after that sweep is then
  // shut down by track itself.
  stopping_ = true;
  // Shutting the listener down wakes the blocked accept4. The descriptor is closed only after the
  // join, so its number cannot be reused while the loop still accepts on it.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : openFds_)
      ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each one needs mutex_ in
    // closeTracked before it can finish. The accept thread has already ended, so none can be
    // added.
    threads.swap(threads_);
  }
  for (auto& t : threads)
    t.join();
}

// `userinfo` is inserted as given, so a caller must percent-encode reserved characters such as '@'
// itself.
std::string FakeProxy::url(std::string_view userinfo) const {
  std::string u = "http://";
  if (!userinfo.empty()) {
    u += userinfo;
    u += '@';
  }
  return u + "127.0.0.1:" + std::to_string(port_);
}

std::vector<ProxiedRequest> FakeProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeProxy::track(int fd) {
  std::lock_guard lock(mutex_);
  openFds_.insert(fd);
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

// Erasing and closing under one lock keeps openFds_ free of stale numbers. Otherwise the kernel
// could reuse the number for a new socket between the two steps, and the erase would drop that
// one.
void FakeProxy::closeTracked(int fd) {
  std::lock_guard lock(mutex_);
  openFds_.erase(fd);
  ::close(fd);
}

void FakeProxy::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED concerns one client that left before it was accepted, so the loop goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return; // shut down
    }
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    // Has to come before the lock below: track takes mutex_ itself, and the mutex is not
    // recursive.
    track(fd);
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, fd] {
      serve(fd);
      closeTracked(fd);
    });
  }
}

// Returns a tracked socket that the caller must release with closeTracked, or -1 when the port is
// 0 or the connection fails.
int FakeProxy::connectUpstream(std::string_view hostPort, std::uint16_t defaultPort) {
  // The host part is ignored on purpose: every name maps to `connectTo`.
  std::uint16_t port = defaultPort;
  const auto close = hostPort.rfind(']');
  const auto colon = hostPort.rfind(':');
  // A colon counts as the port separator only after any closing bracket: "[::1]" has its last
  // colon at 2 and the bracket at 4, so the default port stays, while "[::1]:8443" gives 8443.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close))
    port = static_cast<std::uint16_t>(
        std::strtoul(std::string(hostPort.substr(colon + 1)).c_str(), nullptr, 10));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (port == 0 || ::inet_pton(AF_INET, options_.connectTo.c_str(), &addr.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  track(fd);
  return fd;
}

void FakeProxy::serve(int client) {
  LineReader in(client);
  const auto headText = in.readThrough("\r\n\r\n", kMaxHead);
  if (!headText) return;
  const Head head = parseHead(*headText);

  ProxiedRequest request;
  request.requestLine = head.startLine;
  const auto sp1 = head.startLine.find(' ');
  const auto sp2 = head.startLine.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
  request.method = head.startLine.substr(0, sp1);
  if (sp1 != std::string::npos)
    request.target = head.startLine.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
  request.proxyAuthorization = head.field("Proxy-Authorization");
  request.fields = head.fields;
  {
    // Recorded before any answer is sent, so a test that has its answer also finds the request in
    // requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }

  if (refuse_) {
    if (request.method != "CONNECT") in.copyBody(framingOf(head, false), -1);
    sendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Content-Length: " +
                        std::to_string(kRefusalBody.size()) + "\r\nConnection: close\r\n\r\n" +
                        std::string(kRefusalBody));
    ::shutdown(client, SHUT_WR);
    return;
  }
  if (request.method == "CONNECT")
    tunnel(client, in, request);
  else
    forward(client, in, request, *headText);
}

void FakeProxy::forward(int client, LineReader& in, const ProxiedRequest& request,
                        std::string_view headText) {
  const Head head = parseHead(headText);
  static constexpr std::string_view kHttp = "http://";
  std::string_view target = request.target;
  if (target.size() < kHttp.size() || !equalsIgnoreCase(target.substr(0, kHttp.size()), kHttp)) {
    sendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  target.remove_prefix(kHttp.size());
  const auto slash = target.find_first_of("/?");
  const std::string_view authority = target.substr(0, slash);
  std::string originForm(slash == std::string_view::npos ? "/" : target.substr(slash));
  if (originForm.front() == '?') originForm.insert(0, "/");

  const int upstream = connectUpstream(authority, 80);
  if (upstream < 0) {
    in.copyBody(framingOf(head, false), -1);
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }

  const std::string version = head.startLine.substr(head.startLine.rfind(' ') + 1);
  std::string out = request.method + " " + originForm + " " + version + "\r\n";
  // These two fields are meant for the proxy, so the upstream does not get them; the recorded
  // request still has them.
  for (const auto& [k, v] : head.fields)
    if (!equalsIgnoreCase(k, "Proxy-Authorization") && !equalsIgnoreCase(k, "Proxy-Connection"))
      out += k + ": " + v + "\r\n";
  out += "\r\n";

  LineReader up(upstream);
  // The request goes up complete, body included, before the first answer is read.
  if (sendAll(upstream, out) && in.copyBody(framingOf(head, false), upstream)) {
    for (;;) {
      const auto answerText = up.readThrough("\r\n\r\n", kMaxHead);
      if (!answerText) break;
      const Head answer = parseHead(*answerText);
      const int status = std::atoi(answer.startLine.substr(answer.startLine.find(' ') + 1).c_str());
      std::string relayed = answer.startLine + "\r\n";
      for (const auto& [k, v] : answer.fields)
        if (!equalsIgnoreCase(k, "Connection") && !equalsIgnoreCase(k, "Keep-Alive"))
          relayed += k + ": " + v + "\r\n";
      // An interim answer must not announce a close, since the final answer still follows on the
      // same connection.
      if (status / 100 != 1) relayed += "Connection: close\r\n";
      relayed += "\r\n";
      if (!sendAll(client, relayed)) break;
      if (status / 100 == 1) continue; // interim answer: the final one follows
      // The method is needed here because an answer to HEAD may state a Content-Length for a body
      // that never comes, and waiting for it would run into the idle bound.
      up.copyBody(framingOf(answer, true, status, request.method == "HEAD"), client);
      break;
    }
  }
  ::shutdown(client, SHUT_WR);
  closeTracked(upstream);
}

void FakeProxy::tunnel(int client, LineReader& in, const ProxiedRequest& request) {
  const int upstream = connectUpstream(request.target, 443);
  if (upstream < 0) {
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // The client may have sent its first tunnel bytes together with the CONNECT head. They sit in
  // the reader, where the poll loop below would never see them, so they go upstream first.
  if (!sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") ||
      !sinkOrSend(upstream, in.takeBuffered())) {
    closeTracked(upstream);
    return;
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    // poll ignores negative descriptors, so a direction that has ended no longer wakes the loop
    // while the other one continues.
    fds[0].fd = open[0] ? client : -1;
    fds[1].fd = open[1] ? upstream : -1;
    const int rc = ::poll(fds, 2, kIdleMs);
    if (rc < 0 && errno == EINTR) continue;
    // The tunnel also ends when neither side sends anything for kIdleMs.
    if (rc <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || fds[i].revents == 0) continue;
      char buf[16384];
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      const int other = i == 0 ? upstream : client;
      if (n <= 0) { // half-close: pass the end on
        open[i] = false;
        ::shutdown(other, SHUT_WR);
      } else if (!sendAll(other, std::string_view(buf, static_cast<std::size_t>(n)))) {
        open[0] = open[1] = false;
      }
    }
  }
  closeTracked(upstream);
}

} // namespace routegate::test
