#pragma once
// A scriptable stand-in for the routing engine on 127.0.0.1:<free port> (or another loopback
// address): records every request it receives and answers as the test scripts it (also badly:
// stalls, garbage, cut bodies).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace routegate::test {

struct EngineRequest {
  std::string requestLine; // "POST /route?x=1 HTTP/1.1"
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields; // as received, in order
  std::string body;                                        // de-chunked
  bool chunked = false;
  std::string raw;    // every byte of the request as received
  int connection = 0; // 1-based number of the connection it came on

  std::optional<std::string> field(const std::string& name) const; // case-insensitive
  int count(const std::string& name) const;
};

struct EngineReply {
  int status = 200;
  std::string reason = {}; // empty: a standard one
  std::vector<std::pair<std::string, std::string>> fields = {};
  std::string body = {};
  bool chunked = false;                    // else "Content-Length" unless `noLength`
  bool noLength = false;                   // neither length nor chunked: the body ends at close
  bool gzip = false;                       // gzip-encode the body and add "Content-Encoding: gzip"
  std::string raw = {};                    // when set: sent instead of all of the above
  std::vector<std::string> rawPieces = {}; // when set: sent one by one, `pause` apart, instead
                                           // of all of the above
  std::vector<std::string> interim =
      {};               // raw interim answers sent first ("HTTP/1.1 100 Continue\r\n\r\n")
  bool readBody = true; // read the request body before answering
  std::chrono::milliseconds readDelay{0}; // before reading the request body (the sender's
                                          // socket fills meanwhile)
  std::chrono::milliseconds delay{0};     // before the answer
  std::chrono::milliseconds bodyDelay{0}; // between header and body
  bool stallAfterHeader = false;          // send the header, then nothing until the engine stops
  std::size_t pauseInBody = std::string::npos; // send the header and this many bytes of the
  std::chrono::milliseconds pause{0};          // framed body, wait `pause`, then the rest
  std::size_t cutAfter = std::string::npos;    // close after this many bytes of the encoded answer
  bool close = false;                          // close the connection after this answer
  bool hangUp = false;                         // close the connection instead of answering
};

class FakeEngine {
public:
  using Script = std::function<EngineReply(const EngineRequest&, int index)>;

  FakeEngine();
  explicit FakeEngine(Script script);
  // Listens on this IPv4 address instead, e.g. the 127.0.1.1 that a hosts file gives the host's
  // name (Linux answers on all of 127.0.0.0/8 without configuring it).
  explicit FakeEngine(const std::string& ipv4Address, Script script = {});
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // Answers every request with `reply` / per request with `script` (index is 0-based).
  void reply(EngineReply reply);
  void script(Script script);

  int port() const { return port_; }
  std::string url(const std::string& pathAndQuery = "/route") const;

  std::vector<EngineRequest> requests() const;
  EngineRequest request(std::size_t i) const; // waits up to 10 s for it
  int connections() const { return connections_.load(); }
  // Waits until `n` requests arrived (up to `timeout`).
  bool waitForRequests(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until every accepted connection has been closed by the peer or by the engine.
  bool waitForClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
  void acceptLoop();
  void serve(int fd, int number);
  bool stopping() const { return stop_.load(); }

  int listenFd_ = -1;
  int port_ = 0;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> open_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Script script_;
  std::vector<EngineRequest> requests_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A gzip stream of `data` (stored blocks; any inflater reads it).
std::string gzipEncode(const std::string& data);

} // namespace routegate::test
