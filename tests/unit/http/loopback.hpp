#pragma once
// In-process server on a system-chosen port plus a blocking raw client for the http tests.
#include "lib/http/server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <strings.h>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <string_view>
#include <thread>

namespace routegate::http::test {

class LoopbackServer {
public:
  explicit LoopbackServer(Handler handler, unsigned threads = 2)
      : server_(std::move(handler), ServerOptions{threads}) {
    error_code ec = server_.listen("0");
    EXPECT_FALSE(ec) << ec.message();
    port_ = server_.port();
    thread_ = std::thread([this] { server_.run(); });
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }

private:
  Server server_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// A blocking client; every read gives up after a generous timeout so a fault fails the test
// instead of hanging it.
class RawClient {
public:
  explicit RawClient(unsigned short port, const char* address = "127.0.0.1") {
    bool v6 = std::string_view(address).find(':') != std::string_view::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address, &a.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, address, &a.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    EXPECT_EQ(rc, 0) << "connect failed";
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closing sends a reset instead of an orderly end.
  void resetOnClose() {
    ::linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // False when the server stopped taking bytes (it closed the connection).
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything until the server closes (or the timeout).
  std::string readAll(int timeoutMs = 10000) {
    std::string out;
    while (readMore(out, timeoutMs)) {
    }
    return out;
  }

  // Exactly `n` bytes, or fewer when the connection ends first.
  std::string readExactly(std::size_t n, int timeoutMs = 10000) {
    while (pending_.size() < n && readMore(pending_, timeoutMs)) {
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
  }

  // Up to and including the blank line of a header block ("" when the connection ended).
  std::string readHeader(int timeoutMs = 10000) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(pending_, timeoutMs)) return {};
    }
    std::string out = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    return out;
  }

  // One answer: header block, then the body by its framing (for HEAD pass `head`).
  struct Answer {
    std::string header;
    std::string body;
    bool chunked = false;
    bool complete = false; // the body's framing ended properly
  };
  Answer readAnswer(bool head = false) {
    Answer a;
    a.header = readHeader();
    if (a.header.empty()) return a;
    std::string lower;
    for (char c : a.header) lower.push_back(static_cast<char>(std::tolower(c)));
    int status = std::atoi(a.header.c_str() + 9);
    if (head || status == 204 || status == 304 || status / 100 == 1) {
      a.complete = true;
      return a;
    }
    if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
      a.chunked = true;
      for (;;) {
        std::string line = readLine();
        if (line.empty()) return a;
        std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
        if (size == 0) {
          a.complete = readLine() == "\r\n";
          return a;
        }
        std::string data = readExactly(size + 2);
        if (data.size() != size + 2) return a;
        a.body.append(data, 0, size);
      }
    }
    std::size_t cl = lower.find("\r\ncontent-length: ");
    if (cl != std::string::npos) {
      std::size_t n = std::strtoul(lower.c_str() + cl + 18, nullptr, 10);
      a.body = readExactly(n);
      a.complete = a.body.size() == n;
      return a;
    }
    a.body = pending_;
    pending_.clear();
    a.body += readAll();
    a.complete = true;
    return a;
  }

  // True when the server closed the connection (EOF or reset) with nothing more to read.
  bool closedByPeer(int timeoutMs = 10000) {
    std::string rest;
    while (readMore(rest, timeoutMs)) {
    }
    return rest.empty() && pending_.empty() && eof_;
  }

  std::string pending() const { return pending_; }

private:
  std::string readLine() {
    std::size_t end;
    while ((end = pending_.find("\r\n")) == std::string::npos) {
      if (!readMore(pending_, 10000)) return {};
    }
    std::string out = pending_.substr(0, end + 2);
    pending_.erase(0, end + 2);
    return out;
  }

  bool readMore(std::string& out, int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
  std::string pending_;
};

// Collects what the process writes to standard error while it lives.
class StderrCapture {
public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    char name[] = "/tmp/routegate-stderr-XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = ::pread(file_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }

private:
  int saved_ = -1;
  int file_ = -1;
};

// Value of the first field `name` (case-insensitive) in a header block, or nullopt.
inline std::optional<std::string> fieldOf(const std::string& header, std::string_view name) {
  std::size_t pos = header.find("\r\n");
  while (pos != std::string::npos && pos + 2 < header.size()) {
    std::size_t start = pos + 2;
    std::size_t end = header.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    std::string_view line(header.data() + start, end - start);
    std::size_t colon = line.find(':');
    if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    pos = end;
  }
  return std::nullopt;
}

// The header block without its "Date" line (which changes every second).
inline std::string withoutDate(const std::string& header) {
  std::string out = header;
  std::size_t d = out.find("\r\nDate: ");
  if (d != std::string::npos) out.erase(d, out.find("\r\n", d + 2) - d);
  return out;
}

} // namespace routegate::http::test
