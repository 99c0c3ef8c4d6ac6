/*
 * Listens on an IPv4 address, parses the HTTP/1.1 requests that arrive, records them and answers
 * each as the current script tells. One thread accepts connections and gives each its own thread,
 * which loops in serve through reading, asking the script, recording and answering until the peer,
 * the reply or the engine's stop ends it. mutex_ guards the script, the recorded requests and the
 * lists of sockets and threads, and changed_ wakes the waiting test. Waits inside the threads are
 * cut into short steps so that the destructor's stop flag is noticed soon.
 */
#include "tests/support/fake_engine.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace routegate::test {

namespace {

std::string lowerCase(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Blanks inside the value stay: for " a b " b is 1 and e is 3, so three characters, "a b", are
// kept. A value of blanks only becomes empty.
std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string standardReason(int status) {
  switch (status) {
  case 100: return "Continue";
  case 200: return "OK";
  case 204: return "No Content";
  case 301: return "Moved Permanently";
  case 302: return "Found";
  case 303: return "See Other";
  case 307: return "Temporary Redirect";
  case 308: return "Permanent Redirect";
  case 400: return "Bad Request";
  case 404: return "Not Found";
  case 500: return "Internal Server Error";
  default: return "Status";
  }
}

// CRC-32 as a gzip trailer needs it, taken byte by byte through a table that is built once, on the
// first call. Starting from all ones and inverting at the end makes empty input give 0.
std::uint32_t crc32(const std::string& data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data)
    c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Lowest byte first, whatever the byte order of the host: 0x01020304 is appended as 04 03 02 01.
void putLe32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads from a socket with a buffer of what was read ahead.
class Reader {
public:
  // Keeps a reference to the stop flag, so the flag must outlive the reader.
  Reader(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}

  // False on close, failure or engine stop.
  bool fill() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop look at the stop flag again while the peer is silent. An
      // interrupted poll is treated like a timeout.
      int rc = ::poll(&p, 1, 50);
      if (rc < 0 && errno != EINTR) return false;
      if (rc <= 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data_.append(buf, static_cast<std::size_t>(n));
      // line and bytes erase what they hand out from data_, so this second copy is what lets
      // takeRaw return the text as it came, framing included.
      raw_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }
  // Returns the line without its CRLF, so a blank line is true with an empty `out`. When the
  // stream ends first, the partial line stays in data_ and `out` is untouched.
  bool line(std::string& out) {
    for (;;) {
      auto pos = data_.find("\r\n");
      if (pos != std::string::npos) {
        out = data_.substr(0, pos);
        data_.erase(0, pos + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Appends to `out` instead of replacing it, which is how the chunks of one body add up in serve.
  // Nothing is appended unless all `n` bytes came.
  bool bytes(std::size_t n, std::string& out) {
    while (data_.size() < n)
      if (!fill()) return false;
    out.append(data_, 0, n);
    data_.erase(0, n);
    return true;
  }
  std::string takeRaw() { return std::exchange(raw_, std::string()); }
  bool hasPending() const { return !data_.empty(); }

private:
  int fd_;
  const std::atomic<bool>& stop_;
  std::string data_;
  std::string raw_;
};

// send may take only part of the text, so the loop goes on from `off`. MSG_NOSIGNAL turns a
// connection closed by the peer into a false result instead of a SIGPIPE that would end the test
// process.
bool sendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

// The first field of that name wins; use count to notice repeats. An absent field gives nullopt, a
// field without a value gives an empty string.
std::optional<std::string> EngineRequest::field(const std::string& name) const {
  for (const auto& [k, v] : fields)
    if (lowerCase(k) == lowerCase(name)) return v;
  return std::nullopt;
}

int EngineRequest::count(const std::string& name) const {
  int n = 0;
  for (const auto& [k, v] : fields)
    n += lowerCase(k) == lowerCase(name);
  return n;
}

std::string gzipEncode(const std::string& data) {
  // The length is passed explicitly because the header holds zero bytes, at which a plain C string
  // would end.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t off = 0;
  // The body runs at least once, so empty data still gets the final block that the format demands.
  do {
    // A stored block has a 16-bit length, hence the limit: 70000 bytes become a block of 65535
    // with flag 0 and one of 4465 with flag 1, the last.
    std::size_t n = std::min<std::size_t>(65535, data.size() - off);
    bool last = off + n == data.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    // The length is followed by its complement, which an inflater checks: for n = 5 the four bytes
    // are 05 00 FA FF.
    out.push_back(static_cast<char>(~n & 0xFF));
    out.push_back(static_cast<char>((~n >> 8) & 0xFF));
    out.append(data, off, n);
    off += n;
  } while (off < data.size());
  putLe32(out, crc32(data));
  putLe32(out, static_cast<std::uint32_t>(data.size()));
  return out;
}

FakeEngine::FakeEngine() : FakeEngine(std::string("127.0.0.1")) {}

FakeEngine::FakeEngine(Script script) : FakeEngine(std::string("127.0.0.1"), std::move(script)) {}

// When this returns the socket is already listening, so a client may connect at once, even before
// the acceptor thread first runs. A bad address or a failed bind or listen throws before any
// thread exists.
FakeEngine::FakeEngine(const std::string& ipv4Address, Script script)
    : address_(ipv4Address), script_(std::move(script)) {
  // Without a script every request gets the default reply, a 200 with an empty body.
  if (!script_) script_ = [](const EngineRequest&, int) { return EngineReply{}; };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ipv4Address.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("fake engine: not an IPv4 address: " + ipv4Address);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 128) != 0)
    throw std::runtime_error("fake engine: cannot listen on " + ipv4Address);
  // The port in `addr` was left 0, which lets the system choose a free one; only after bind can it
  // be asked which.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters. Once the acceptor is joined, fds_ and threads_ no longer grow; shutting the
// sockets down then wakes threads blocked on them. The lock is released before the joins because
// each serve thread takes it in its finish step.
FakeEngine::~FakeEngine() {
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : fds_)
      ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_)
    t.join();
  ::close(listenFd_);
}

void FakeEngine::reply(EngineReply reply) {
  script([reply](const EngineRequest&, int) { return reply; });
}

// Applies from the next request whose header has been read; a reply already fetched from the old
// script is still carried out.
void FakeEngine::script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::string FakeEngine::url(const std::string& pathAndQuery) const {
  return "http://" + address_ + ":" + std::to_string(port_) + pathAndQuery;
}

std::vector<EngineRequest> FakeEngine::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Index 0 waits for one request, index 1 for two. If the wait runs out, an empty EngineRequest is
// returned, so a test sees blank values instead of an out-of-range access.
EngineRequest FakeEngine::request(std::size_t i) const {
  waitForRequests(i + 1);
  std::lock_guard lock(mutex_);
  return i < requests_.size() ? requests_[i] : EngineRequest{};
}

bool FakeEngine::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// Also true at once when no connection was accepted yet, so wait for a request first if one is
// expected.
bool FakeEngine::waitForClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return open_.load() == 0; });
}

void FakeEngine::acceptLoop() {
  while (!stopping()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int number = ++connections_;
    ++open_;
    // Held while the thread is started, so the socket and its thread enter their lists together.
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

void FakeEngine::serve(int fd, int number) {
  Reader in(fd, stop_);
  // Shuts the socket down before lowering open_, so a count of 0 means that the connections have
  // really ended. Changing it under the lock keeps waitForClosed from missing the wakeup.
  auto finish = [&] {
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(mutex_);
    --open_;
    changed_.notify_all();
  };
  for (;;) {
    EngineRequest req;
    req.connection = number;
    if (!in.line(req.requestLine)) break;
    // The target lies between the first and the last space: in "POST /route?x=1 HTTP/1.1" these
    // are at 4 and 15, which leaves 10 characters. With fewer than two spaces the target stays
    // empty.
    auto sp1 = req.requestLine.find(' ');
    auto sp2 = req.requestLine.rfind(' ');
    req.method = req.requestLine.substr(0, sp1);
    if (sp1 != std::string::npos && sp2 > sp1)
      req.target = req.requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string line;
    bool ok = true;
    while ((ok = in.line(line)) && !line.empty()) {
      // A line without a colon is kept as a name with an empty value, so malformed fields are
      // recorded too.
      auto colon = line.find(':');
      req.fields.emplace_back(line.substr(0, colon),
                              colon == std::string::npos ? "" : trim(line.substr(colon + 1)));
    }
    if (!ok) break;

    EngineReply reply;
    int index;
    {
      // The script runs under the lock, so calls come one at a time, and it must not call members
      // that lock, such as requests(). It sees the request line and fields, but the body,
      // `chunked` and `raw` are not filled in yet. The index counts requests recorded on all
      // connections.
      std::lock_guard lock(mutex_);
      index = static_cast<int>(requests_.size());
      reply = script_(req, index);
    }
    // Sent before the body is read, because a client that waits for "100 Continue" holds its body
    // back until then.
    for (const auto& interim : reply.interim)
      sendAll(fd, interim);
    auto te = req.field("Transfer-Encoding");
    req.chunked = te && lowerCase(*te).find("chunked") != std::string::npos;
    if (reply.readBody) {
      if (reply.readDelay.count() > 0) std::this_thread::sleep_for(reply.readDelay);
      if (req.chunked) {
        for (;;) {
          if (!(ok = in.line(line))) break;
          // The size is hexadecimal and parsing stops at the first other character, so "1a;x"
          // means 26 bytes and the extension is ignored.
          std::size_t size = std::stoul(line.empty() ? "0" : line, nullptr, 16);
          if (size == 0) {
            // Trailer fields are read up to the blank line and dropped, so they are not taken for
            // the next request line.
            while ((ok = in.line(line)) && !line.empty()) {
            }
            break;
          }
          std::string crlf;
          if (!(ok = in.bytes(size, req.body) && in.bytes(2, crlf))) break;
        }
      } else if (auto cl = req.field("Content-Length")) {
        ok = in.bytes(std::stoul(*cl), req.body);
      }
    }
    req.raw = in.takeRaw();
    {
      // Recorded before the answer goes out, so a client that holds the answer finds its request
      // in requests(). A request whose body broke off, or that is to be hung up on, is recorded as
      // well.
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      changed_.notify_all();
    }
    if (!ok || reply.hangUp) break;

    if (reply.delay.count() > 0) {
      auto until = std::chrono::steady_clock::now() + reply.delay;
      while (!stopping() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reply.rawPieces.empty()) {
      int one = 1; // each piece its own segment
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      for (const auto& piece : reply.rawPieces) {
        if (stopping() || !sendAll(fd, piece)) break;
        std::this_thread::sleep_for(reply.pause);
      }
      // Raw pieces may not say where the answer ends, so the connection is closed after them.
      break;
    }
    std::string head, body;
    if (!reply.raw.empty()) {
      head = reply.raw;
    } else {
      // Compressed before framing, so that Content-Length and the chunk sizes count the encoded
      // bytes.
      body = reply.gzip ? gzipEncode(reply.body) : reply.body;
      head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
             (reply.reason.empty() ? standardReason(reply.status) : reply.reason) + "\r\n";
      for (const auto& [k, v] : reply.fields)
        head += k + ": " + v + "\r\n";
      if (reply.gzip) head += "Content-Encoding: gzip\r\n";
      if (reply.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
        std::string framed;
        // Chunks of up to 1000 bytes: a body of 2500 is framed with the sizes 3e8, 3e8 and 1f4. An
        // empty body gets just the closing zero chunk.
        for (std::size_t off = 0; off < body.size(); off += 1000) {
          std::size_t n = std::min<std::size_t>(1000, body.size() - off);
          char size[16];
          std::snprintf(size, sizeof size, "%zx\r\n", n);
          framed += size + body.substr(off, n) + "\r\n";
        }
        body = framed + "0\r\n\r\n";
      } else if (!reply.noLength) {
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      }
      if (reply.close || reply.noLength) head += "Connection: close\r\n";
      head += "\r\n";
    }
    std::string all = head + body;
    // The count covers the header and the framing too, so a small value cuts inside the status
    // line.
    if (reply.cutAfter != std::string::npos && reply.cutAfter < all.size()) {
      sendAll(fd, all.substr(0, reply.cutAfter));
      break;
    }
    // The default, the largest size_t, is never below the body size and so turns this off. The
    // count is of framed bytes, chunk sizes included.
    if (reply.pauseInBody < body.size()) {
      if (!sendAll(fd, head + body.substr(0, reply.pauseInBody))) break;
      auto until = std::chrono::steady_clock::now() + reply.pause;
      while (!stopping() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (stopping() || !sendAll(fd, body.substr(reply.pauseInBody))) break;
    } else if (reply.stallAfterHeader || reply.bodyDelay.count() > 0) {
      sendAll(fd, head);
      auto until = std::chrono::steady_clock::now() + reply.bodyDelay;
      // A stall leaves this loop only when the engine stops; otherwise the body follows once
      // bodyDelay has passed.
      while (!stopping() && (reply.stallAfterHeader || std::chrono::steady_clock::now() < until))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (stopping()) break;
      sendAll(fd, body);
    } else if (!sendAll(fd, all)) {
      break;
    }
    // In the other cases the connection stays open and the loop reads the next request from it.
    if (reply.close || reply.noLength || !reply.raw.empty()) break;
  }
  finish();
}

} // namespace routegate::test
