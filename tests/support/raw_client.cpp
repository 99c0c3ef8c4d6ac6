/*
 * A test client that speaks HTTP over a bare TCP socket, so that tests control the exact bytes
 * sent and see the exact bytes returned. Its reads go through readSome, under one deadline per
 * call, and gather in pending_. The reading methods take their part from the front and mostly
 * leave the rest, so they can follow one another on a connection that carries several replies.
 * When connecting fails the test is marked as failed and later calls find no usable socket. The
 * exchange functions wrap one connection, one request and one reply.
 */
#include "tests/support/raw_client.hpp"

#include "lib/base/ascii.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace routegate::test {
namespace {

using Clock = std::chrono::steady_clock;

// `reset`: the connection broke (ECONNRESET or another failure) rather than closing in order.
enum class ReadOutcome { data, eof, reset, timeout };

// Reads what is available into `into`, waiting until `deadline`.
ReadOutcome readSome(int fd, std::string& into, Clock::time_point deadline) {
  // A client that never connected, or was closed, looks like a stream that has ended, so callers
  // need no check of their own.
  if (fd < 0) return ReadOutcome::eof;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Time left is cut to whole milliseconds, so 0.9 ms counts as none. With a timeout of zero the
    // socket is not read at all, even if data is waiting.
    if (left.count() <= 0) return ReadOutcome::timeout;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    // Going round again recomputes the time left, so interruptions do not extend the deadline.
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return ReadOutcome::timeout;
    if (rc < 0) return ReadOutcome::eof;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 0) return ReadOutcome::eof;
    if (n < 0) return ReadOutcome::reset;
    into.append(buf, static_cast<std::size_t>(n));
    return ReadOutcome::data;
  }
}

} // namespace

// Names match whatever their case and the first match wins; nullopt means absent, unlike an empty
// value.
std::optional<std::string> Reply::field(const std::string& name) const {
  for (const auto& [k, v] : fields)
    if (equalsIgnoreCase(k, name)) return v;
  return std::nullopt;
}

int Reply::count(const std::string& name) const {
  int n = 0;
  for (const auto& [k, v] : fields)
    if (equalsIgnoreCase(k, name)) ++n;
  return n;
}

RawClient::RawClient(int port, const char* address, int receiveBuffer) {
  // Only IPv6 literals contain a colon. The address must be a literal, since no name is looked up.
  bool v6 = std::string_view(address).find(':') != std::string_view::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return;
  }
  // Before connecting: a window shrunk later makes the peer's segments drop and wait to be
  // sent again.
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    // Records the failure without leaving the test, and before the close below, which could change
    // errno.
    ADD_FAILURE() << "connect to " << address << " port " << port
                  << " failed: " << std::strerror(errno);
    ::close(fd);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Stored only once connected, so the early returns above leave the client without a socket.
  fd_ = fd;
}

RawClient::~RawClient() { close(); }

bool RawClient::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  // One limit of 10 seconds for the whole text, not for each piece.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::size_t off = 0;
  while (off < bytes.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    // MSG_DONTWAIT makes send take what fits and return; without it a large text could block past
    // the deadline when the peer stops reading. EAGAIN then leads back to poll.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Gives nullopt only when the header block did not arrive whole, and the bytes read so far stay in
// pending_. A body that breaks off still gives a Reply, with `complete` false. An interim 1xx
// answer is a reply of its own, so call again for the final one.
std::optional<Reply> RawClient::readReply(bool headRequest, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::size_t headerEnd;
  while ((headerEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (readSome(fd_, pending_, deadline) != ReadOutcome::data) return std::nullopt;
  }
  Reply reply;
  reply.head = pending_.substr(0, headerEnd + 4);
  // A view into pending_, valid only until more is read into it; the fields are therefore copied
  // out before any of the body is fetched.
  std::string_view head(pending_.data(), headerEnd);
  std::size_t lineEnd = head.find("\r\n");
  reply.statusLine = std::string(head.substr(0, lineEnd));
  // In "HTTP/1.1 200 OK" the code starts at offset 9, and 12 characters are the least that hold
  // all of it. Any other first line leaves the status at its default.
  if (reply.statusLine.size() >= 12 && reply.statusLine.compare(0, 5, "HTTP/") == 0)
    reply.status = std::atoi(reply.statusLine.c_str() + 9);
  // The view ends before the blank line, so the last field has no CRLF after it; lineEnd is then
  // npos, the field is still stored and the loop ends. Lines without a colon are skipped.
  while (lineEnd != std::string_view::npos) {
    std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    reply.fields.emplace_back(std::string(line.substr(0, colon)),
                              std::string(trimSpaceTab(line.substr(colon + 1))));
  }
  std::size_t pos = headerEnd + 4;

  // Makes sure pending_ holds `n` bytes from `pos`; false when the stream ended first.
  auto need = [&](std::size_t n) {
    while (pending_.size() - pos < n) {
      if (readSome(fd_, pending_, deadline) != ReadOutcome::data) return false;
    }
    return true;
  };
  // Position of the next CRLF at or after `pos`, reading as needed; npos when the stream ended.
  auto lineAt = [&]() -> std::size_t {
    std::size_t searched = pos;
    for (;;) {
      std::size_t e = pending_.find("\r\n", searched);
      if (e != std::string::npos) return e;
      // Steps back one byte, because a CR at the end of this read may get its LF from the next.
      // The max keeps the search from starting before `pos` when nothing lies beyond it yet.
      searched = std::max(pos, pending_.size() > 0 ? pending_.size() - 1 : 0);
      if (readSome(fd_, pending_, deadline) != ReadOutcome::data) return std::string::npos;
    }
  };

  auto te = reply.field("Transfer-Encoding");
  auto cl = reply.field("Content-Length");
  // These answers have no body even if they carry a Content-Length, so waiting for one would run
  // into the timeout. Only the caller knows that the request was a HEAD.
  bool noBody = headRequest || (reply.status >= 100 && reply.status < 200) || reply.status == 204 ||
                reply.status == 304;
  if (noBody) {
    // Chunked framing is looked at before Content-Length, so it decides when a reply has both.
    reply.complete = true;
  } else if (te && te->find("chunked") != std::string::npos) {
    reply.chunked = true;
    for (;;) {
      std::size_t e = lineAt();
      if (e == std::string::npos) break;
      std::string sizeText = pending_.substr(pos, e - pos);
      // Parsing stops at the first character that is not hexadecimal, so "1f4;x" gives 500.
      std::size_t size = std::strtoull(sizeText.c_str(), nullptr, 16);
      pos = e + 2;
      if (size == 0) {
        // Trailer fields up to the blank line.
        bool done = false;
        for (;;) {
          std::size_t t = lineAt();
          if (t == std::string::npos) break;
          // A CRLF right at `pos` is the blank line that ends the trailers; without it the reply
          // is not complete.
          bool blank = t == pos;
          pos = t + 2;
          if (blank) {
            done = true;
            break;
          }
        }
        reply.complete = done;
        break;
      }
      // Asks for the chunk and the CRLF behind it. If the stream ends first, what did arrive is
      // kept in the body and `complete` stays false.
      if (!need(size + 2)) {
        reply.body.append(pending_, pos, std::string::npos);
        pos = pending_.size();
        break;
      }
      reply.body.append(pending_, pos, size);
      pos += size + 2;
    }
  } else if (cl) {
    std::size_t length = std::strtoull(cl->c_str(), nullptr, 10);
    reply.complete = need(length);
    // With a length of 10 and only 4 bytes received, the body holds those 4 and `complete` is
    // false.
    std::size_t take = std::min(length, pending_.size() - pos);
    reply.body = pending_.substr(pos, take);
    pos += take;
  } else {
    // Delimited by the close of the connection.
    ReadOutcome r;
    while ((r = readSome(fd_, pending_, deadline)) == ReadOutcome::data) {
    }
    // Either kind of ending closes such a body; only a timeout leaves it incomplete.
    reply.complete = r == ReadOutcome::eof || r == ReadOutcome::reset;
    reply.body = pending_.substr(pos);
    pos = pending_.size();
  }
  pos = std::min(pos, pending_.size());
  // The raw text covers the header and the body with its framing. What remains in pending_ is the
  // start of the next reply.
  reply.raw = pending_.substr(0, pos);
  pending_.erase(0, pos);
  return reply;
}

// Reads until the connection ends or the time is up, without telling which. On a connection that
// the server keeps open it takes the whole timeout.
std::string RawClient::readAll(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (readSome(fd_, pending_, deadline) == ReadOutcome::data) {
  }
  std::string out;
  out.swap(pending_);
  return out;
}

// True only if nothing was left unread, so take expected replies first. Bytes that turn up here
// stay in pending_ for a later read.
bool RawClient::closedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  ReadOutcome r;
  while ((r = readSome(fd_, pending_, deadline)) == ReadOutcome::data) {
  }
  return (r == ReadOutcome::eof || r == ReadOutcome::reset) && pending_.empty();
}

// Gives a default Reply when none came, so a test can compare its members directly.
Reply RawClient::readAnswer(bool headRequest) { return readReply(headRequest).value_or(Reply{}); }

// Takes the header block with its blank line and leaves any body bytes for the next read. On
// failure it returns an empty string and keeps what has arrived.
std::string RawClient::readHeader(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (readSome(fd_, pending_, deadline) != ReadOutcome::data) return {};
  }
  std::string out = pending_.substr(0, end + 4);
  pending_.erase(0, end + 4);
  return out;
}

std::string RawClient::readExactly(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (pending_.size() < n && readSome(fd_, pending_, deadline) == ReadOutcome::data) {
  }
  std::string out = pending_.substr(0, n);
  // Fewer than `n` bytes may have come before the end or the timeout, so only what was handed out
  // is erased.
  pending_.erase(0, out.size());
  return out;
}

RawClient::Ending RawClient::readToEnd(std::string& out, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Bytes read earlier become the start of `out`, and the clear drops what `out` held before the
  // call.
  out.swap(pending_);
  pending_.clear();
  ReadOutcome r;
  while ((r = readSome(fd_, out, deadline)) == ReadOutcome::data) {
  }
  if (r == ReadOutcome::timeout) return Ending::timeout;
  return r == ReadOutcome::reset ? Ending::reset : Ending::closed;
}

// Ends only the sending side: the peer sees the end of the input, while its answer can still be
// read.
void RawClient::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawClient::resetOnClose() {
  if (fd_ < 0) return;
  // Lingering switched on with zero seconds makes the later close drop unsent data and send a
  // reset instead of an orderly end.
  linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as gone, so closing again, as the destructor does after an explicit close,
  // has no effect.
  fd_ = -1;
}

void RawClient::reset() {
  resetOnClose();
  close();
}

// The client lives only for this call, so its connection is closed once the reply has been read.
std::optional<Reply> exchange(int port, const std::string& request, bool headRequest) {
  RawClient client(port);
  // A server may answer and close before taking the whole request: read the reply regardless.
  client.send(request);
  return client.readReply(headRequest);
}

std::optional<Reply> exchange(int port, std::string&& request, bool headRequest) {
  // A named const reference selects the overload above; passing an rvalue on would call this
  // function again without end.
  const std::string& r = request;
  return exchange(port, r, headRequest);
}

// The text ends at its first zero byte, so a request that contains one must be passed as a
// std::string.
std::optional<Reply> exchange(int port, const char* request, bool headRequest) {
  return exchange(port, std::string(request), headRequest);
}

} // namespace routegate::test
