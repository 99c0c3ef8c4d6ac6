#pragma once
// A blocking HTTP client that speaks bytes, for tests of the server over loopback. Every read
// gives up after a bounded time so that a fault fails the test instead of hanging it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace routegate::test {

struct Reply {
  std::string raw;        // every byte of the reply
  std::string head;       // the header block up to and including the blank line
  std::string statusLine; // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields; // as received, in order
  std::string body;                                        // de-chunked when the reply was chunked
  bool chunked = false;
  bool complete = false; // framing ended properly (length reached, last chunk, or close-delimited)

  // First value of a field (case-insensitive name), or nullopt.
  std::optional<std::string> field(const std::string& name) const;
  int count(const std::string& name) const;
};

// A raw connection to address:port (IPv4, or IPv6 when the address holds a colon). A failed
// connect fails the running test; the client then reads nothing and sends nothing.
class RawClient {
public:
  // `receiveBuffer` > 0: a receive buffer of that fixed size, for a client slow to read.
  explicit RawClient(int port, const char* address = "127.0.0.1", int receiveBuffer = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the peer stopped taking bytes (it closed the connection) or after the timeout.
  bool send(std::string_view bytes);
  // Reads one reply; `headRequest` when it answers a HEAD (no body follows).
  // Returns nullopt when the connection closes before a whole header block, or on timeout.
  std::optional<Reply> readReply(bool headRequest = false,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // As readReply, but an empty Reply (status 0, no head, no body) when nothing came, so that
  // calls chain: `client.readAnswer().body`.
  Reply readAnswer(bool headRequest = false);
  // Up to and including the blank line of a header block ("" when the stream ended first).
  std::string readHeader(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Exactly `n` bytes, or fewer when the stream ends first.
  std::string readExactly(std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the peer closes (or timeout); returns the bytes not yet consumed.
  std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closed the connection (EOF or reset within `timeout`) and no byte was
  // left unread; what came instead stays in pending().
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // How a stream ended: an orderly close, a reset, or not within the time.
  enum class Ending { closed, reset, timeout };
  // Reads until the stream ends (or timeout) into `out`, telling a reset from a close.
  Ending readToEnd(std::string& out, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Bytes received but not consumed by a read yet.
  const std::string& pending() const { return pending_; }

  // Ends the sending side only (the peer reads EOF); replies can still be read.
  void shutdownWrite();
  // Makes the coming close a reset (SO_LINGER of zero) instead of an orderly end.
  void resetOnClose();
  void close();
  // Closes at once with a reset, as a client that vanishes does.
  void reset();
  int fd() const { return fd_; }

private:
  int fd_ = -1;
  std::string pending_;
};

// One request on a new connection: send, read one reply, close. The extra overloads keep an
// unqualified call from resolving to std::exchange through argument-dependent lookup.
std::optional<Reply> exchange(int port, const std::string& request, bool headRequest = false);
std::optional<Reply> exchange(int port, std::string&& request, bool headRequest = false);
std::optional<Reply> exchange(int port, const char* request, bool headRequest = false);

} // namespace routegate::test
