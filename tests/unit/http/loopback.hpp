#pragma once
// In-process server on a system-chosen port, and a capture of standard error, for the http
// tests. They talk to it through tests/support/raw_client.hpp.
#include "lib/http/server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace routegate::http::test {

class LoopbackServer {
public:
  explicit LoopbackServer(Handler handler, unsigned threads = 2)
      : LoopbackServer(Handlers{std::move(handler), {}}, threads) {}
  explicit LoopbackServer(Handlers handlers, unsigned threads = 2)
      : server_(std::move(handlers), ServerOptions{threads}) {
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
  AnswerPaths answerPaths() const { return server_.answerPaths(); }

private:
  Server server_;
  unsigned short port_ = 0;
  std::thread thread_;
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

// The header block without its "Date" line (which changes every second).
inline std::string withoutDate(const std::string& header) {
  std::string out = header;
  std::size_t d = out.find("\r\nDate: ");
  if (d != std::string::npos) out.erase(d, out.find("\r\n", d + 2) - d);
  return out;
}

} // namespace routegate::http::test
