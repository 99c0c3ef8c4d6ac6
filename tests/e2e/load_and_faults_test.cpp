// Under load and faults: thousands of connections at once each get their own answer, and clients
// that vanish in the middle of a large file or of a relayed answer leave nothing open behind
// them: the service's descriptors return to where they were.
#include "tests/support/fake_engine.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/service.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

namespace routegate::test {
namespace {

using namespace std::chrono_literals;

// A redirect whose answer names the connection that asked.
std::string redirect(int n) {
  return "GET /static?c=" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}
std::string redirectLocation(int n) { return "/static/?c=" + std::to_string(n); }

// Raises this process's descriptor limit to its hard limit (a service started later inherits
// it) and returns how many connections fit, at most `wanted`.
int connectionBudget(int wanted) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur == RLIM_INFINITY) return wanted;
  constexpr long spare = 256; // the test's and the service's own descriptors
  return static_cast<int>(
      std::max(0L, std::min<long>(wanted, static_cast<long>(r.rlim_cur) - spare)));
}

// Every event loop serves once, then the descriptors at rest are counted.
int restingDescriptors(Service& s) {
  for (int i = 0; i < eventLoops(s.pid()) + 1; ++i) {
    auto r = exchange(s.port(), getHealth);
    EXPECT_TRUE(r);
  }
  return settledDescriptors(s.pid());
}

TEST(LoadAndFaults, ThousandsOfConnectionsAtOnceEachGetTheirAnswer) {
  constexpr int wanted = 3000;
  const int count = connectionBudget(wanted);
  if (count < wanted)
    std::cout << "note: the descriptor limit allows " << count << " connections, not " << wanted
              << "\n";
  ASSERT_GE(count, 100) << "the descriptor limit is too low for this test";
  Service s;
  const int resting = restingDescriptors(s);

  std::vector<std::unique_ptr<RawClient>> clients;
  clients.reserve(count);
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_GE(clients.back()->fd(), 0) << "connection " << i;
  }
  // All of them open before any asks.
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(clients[i]->send(redirect(i) + getHealth)) << i;
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    auto first = clients[i]->readReply(false, 30s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 301);
    ASSERT_EQ(first->field("Location"), redirectLocation(i));
    auto second = clients[i]->readReply(false, 30s);
    ASSERT_TRUE(second);
    ASSERT_EQ(maskDate(second->raw), healthAnswer);
  }
  clients.clear();
  EXPECT_LE(waitForDescriptorsAtMost(s.pid(), resting, 10s), resting);
  EXPECT_TRUE(s.running()) << s.stderrText();
}

// Reads until `n` bytes arrived, or the stream ends, or `timeout` passes; returns the count.
std::size_t readSome(int fd, std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t got = 0;
  char buf[16384];
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got), 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Reads what arrives until nothing more comes for `quiet`: the client then holds no unread
// bytes, so that its close is an orderly one.
void readUntilQuiet(int fd, std::chrono::milliseconds quiet) {
  char buf[16384];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0)
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
}

TEST(LoadAndFaults, VanishingClientsLeaveNothingOpen) {
  // The engine stops for far longer than the test waits for the service to let go: only a relay
  // that ends when its client goes away passes.
  FakeEngine engine([](const EngineRequest& r, int) {
    if (r.field("X-Engine") == "silent") return EngineReply{.body = "late", .delay = 60s};
    return EngineReply{.fields = {{"Content-Type", "text/plain"}},
                       .body = std::string(64 * 1024, 'r'),
                       .pauseInBody = 8192,
                       .pause = 60s};
  });
  std::string big(24 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + i % 26);
  ServiceOptions o;
  o.files["static/big.bin"] = big;
  o.env["VALHALLA_URL"] = engine.url();
  Service s(o);
  const int resting = restingDescriptors(s);

  const std::string file = "GET /static/big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string range = "GET /static/big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=1000-\r\n\r\n";
  const std::string relay = "POST /route HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  const std::string silent =
      "POST /route HTTP/1.1\r\nHost: x\r\nX-Engine: silent\r\nContent-Length: 2\r\n\r\n{}";
  enum class Leave { close, reset, closeWhenQuiet };
  struct Case {
    const char* name;
    const std::string& request;
    std::size_t readFirst; // bytes of the answer read before leaving
    Leave leave;
  };
  const Case cases[] = {
      {"large file: read 64 KiB, close with more unread", file, 65536, Leave::close},
      {"large file: read 64 KiB, reset", file, 65536, Leave::reset},
      {"large file: leave at once", file, 0, Leave::close},
      {"large file, a range: read 1 KiB, reset", range, 1024, Leave::reset},
      {"relay, mid-body: close", relay, 4096, Leave::closeWhenQuiet},
      {"relay, mid-body: reset", relay, 4096, Leave::reset},
      {"relay, before the engine answers: close", silent, 0, Leave::closeWhenQuiet},
      {"relay, before the engine answers: reset", silent, 0, Leave::reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t relayed = engine.requests().size();
    {
      RawClient client(s.port());
      ASSERT_TRUE(client.send(c.request));
      if (c.readFirst > 0) {
        ASSERT_EQ(readSome(client.fd(), c.readFirst, 10s), c.readFirst);
      }
      if (&c.request == &relay || &c.request == &silent) {
        // The relay is under way before the client goes.
        ASSERT_TRUE(engine.waitForRequests(relayed + 1, 10s));
      }
      if (c.leave == Leave::closeWhenQuiet) readUntilQuiet(client.fd(), 100ms);
      if (c.leave == Leave::reset) client.reset();
    }
    EXPECT_LE(waitForDescriptorsAtMost(s.pid(), resting, 10s), resting)
        << "the service still holds what it opened for the client that left";
    auto r = exchange(s.port(), getHealth);
    ASSERT_TRUE(r);
    EXPECT_EQ(maskDate(r->raw), healthAnswer);
  }
  EXPECT_TRUE(s.running()) << s.stderrText();
}

} // namespace
} // namespace routegate::test
