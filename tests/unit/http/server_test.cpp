// The listener: addresses, ports, failures to listen, many connections, accept back-off.
#include "lib/http/server.hpp"

#include "lib/http/accept_backoff.hpp"

#include "tests/support/raw_client.hpp"
#include "tests/unit/http/loopback.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace routegate::http {
namespace {

using namespace std::chrono_literals;
using routegate::test::RawClient;
using test::LoopbackServer;

// Sends the client's address back as the body, so that a test can see what the server recorded for
// its connection.
Task<void> peer(ResponseWriter& w, Request& r) { co_await w.write(r.remoteAddress); }

std::string get() { return "GET / HTTP/1.1\r\nHost: test\r\n\r\n"; }

// Finds out by binding a socket to ::1 with port 0; where the system has no IPv6 or the address is
// not set up, one of the calls fails.
bool haveIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(Server, ServesIpv4AndIpv6WithPeerAddresses) {
  LoopbackServer server(peer);
  ASSERT_NE(server.port(), 0);
  RawClient v4(server.port());
  ASSERT_TRUE(v4.send(get()));
  std::string addr = v4.readAnswer().body;
  EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  // `make test` runs it in a network namespace of its own, which always has one
  // (tests/e2e/with_own_network.sh).
  ASSERT_TRUE(haveIpv6Loopback()) << "no IPv6 loopback (::1)";
  RawClient v6(server.port(), "::1");
  ASSERT_TRUE(v6.send(get()));
  addr = v6.readAnswer().body;
  EXPECT_EQ(addr.rfind("[::1]:", 0), 0u) << addr;
}

TEST(Server, ListenFailuresAreReturned) {
  LoopbackServer first(peer);
  Server second(peer, ServerOptions{1});
  EXPECT_EQ(second.listen(std::to_string(first.port())), net::error::address_in_use);
  Server named(peer, ServerOptions{1});
  EXPECT_TRUE(named.listen("no-such-service-name"));
  Server huge(peer, ServerOptions{1});
  // One above the largest port number.
  EXPECT_TRUE(huge.listen("65536"));
  // The port is still held by first, so the call returns with an error instead of staying to
  // serve.
  EXPECT_TRUE(listenAndServe(std::to_string(first.port()), peer, ServerOptions{1}));
}

TEST(Server, ManyConnectionsAtOnceOnOneThread) {
  LoopbackServer server(peer, 1);
  std::vector<std::unique_ptr<RawClient>> clients;
  // All 200 connections are opened before the first request is sent, so the single thread cannot
  // serve them by waiting on one client at a time.
  for (int i = 0; i < 200; ++i)
    clients.push_back(std::make_unique<RawClient>(server.port()));
  for (auto& c : clients)
    ASSERT_TRUE(c->send(get()));
  for (auto& c : clients)
    EXPECT_EQ(c->readAnswer().body.rfind("127.0.0.1:", 0), 0u);
}

// Both placements: one listener for all loops, or one per loop on a shared port.
class Placements : public ::testing::TestWithParam<Placement> {};

TEST_P(Placements, EveryConnectionIsServed) {
  Server server(peer, ServerOptions{3, 200ms, GetParam()});
  ASSERT_FALSE(server.listen("0"));
  std::thread runner([&] { server.run(); });
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 30; ++i)
    clients.push_back(std::make_unique<RawClient>(server.port()));
  for (int round = 0; round < 2; ++round)
    for (auto& c : clients) {
      ASSERT_TRUE(c->send(get()));
      EXPECT_EQ(c->readAnswer().body.rfind("127.0.0.1:", 0), 0u);
    }
  EXPECT_EQ(server.answerPaths().coroutine, 60u);
  server.stop();
  runner.join();
}

// A port taken by either placement is taken for the other too, and for a second of its kind.
TEST_P(Placements, ATakenPortIsRefused) {
  for (Placement second : {Placement::balanced, Placement::acceptPerLoop}) {
    Server first(peer, ServerOptions{2, 200ms, GetParam()});
    ASSERT_FALSE(first.listen("0"));
    Server other(peer, ServerOptions{2, 200ms, second});
    EXPECT_EQ(other.listen(std::to_string(first.port())), net::error::address_in_use);
  }
}

INSTANTIATE_TEST_SUITE_P(Server, Placements,
                         ::testing::Values(Placement::balanced, Placement::acceptPerLoop),
                         [](const ::testing::TestParamInfo<Placement>& info) {
                           return info.param == Placement::balanced ? "Balanced" : "AcceptPerLoop";
                         });

TEST(AcceptBackoff, DoublesFrom5msTo1sAndResets) {
  AcceptBackoff b;
  std::string seen;
  for (int i = 0; i < 11; ++i)
    seen += durationText(b.next()) + " ";
  // 5ms doubled seven times is 640ms; the next step would be 1280ms and is held at 1s, as are
  // those after it.
  EXPECT_EQ(seen, "5ms 10ms 20ms 40ms 80ms 160ms 320ms 640ms 1s 1s 1s ");
  b.reset();
  EXPECT_EQ(durationText(b.next()), "5ms");
}

// Running out of descriptors, and the back-off it causes, is tested against the real binary
// (tests/e2e/descriptor_exhaustion_test.cpp), from outside the process.

} // namespace
} // namespace routegate::http
