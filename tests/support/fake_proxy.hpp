#pragma once
// A small forward proxy on 127.0.0.1 for end-to-end tests. It records what reaches it, forwards
// absolute-form http requests (rewritten to origin-form, one request per connection, answered
// with "Connection: close") and tunnels CONNECT. Every target host is reached at one fixed
// address (127.0.0.1 by default), so tests can name upstreams that do not resolve, and nothing
// ever leaves the machine.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace routegate::test {

class LineReader; // fake_proxy.cpp

struct ProxiedRequest {
  std::string requestLine; // as received, without CRLF
  std::string method;
  std::string target;                            // absolute-form URL, or host:port for CONNECT
  std::optional<std::string> proxyAuthorization; // the "Proxy-Authorization" value, if any
  std::vector<std::pair<std::string, std::string>> fields; // all fields as received
};

class FakeProxy {
public:
  struct Options {
    bool refuse = false;                 // answer every request with 403 and close
    std::string connectTo = "127.0.0.1"; // IP literal that every target host maps to
  };

  static constexpr std::string_view kRefusalBody = "proxy refused the request\n";

  FakeProxy();
  explicit FakeProxy(Options options);
  ~FakeProxy(); // closes every connection and joins every thread
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  int port() const { return port_; }
  // "http://[userinfo@]127.0.0.1:port", for HTTP_PROXY / HTTPS_PROXY.
  std::string url(std::string_view userinfo = {}) const;
  void setRefuse(bool refuse) { refuse_ = refuse; }

  std::vector<ProxiedRequest> requests() const;
  // Connections accepted so far.
  int connections() const { return connections_; }

private:
  void acceptLoop();
  void serve(int fd);
  void forward(int client, LineReader& in, const ProxiedRequest& request, std::string_view head);
  void tunnel(int client, LineReader& in, const ProxiedRequest& request);
  int connectUpstream(std::string_view hostPort, std::uint16_t defaultPort);
  void track(int fd);
  void closeTracked(int fd);

  Options options_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> refuse_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_; // guards everything below
  std::vector<ProxiedRequest> requests_;
  std::set<int> openFds_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

} // namespace routegate::test
