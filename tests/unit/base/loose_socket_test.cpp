// A connection moved between two event loops over loopback: no byte lost on the way, the
// descriptor closed when the move is dropped, failures as values.
#include "lib/base/loose_socket.hpp"

#include "lib/base/peer_peek.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace routegate {
namespace {

using tcp = net::ip::tcp;

// A connected pair over IPv4 loopback: `mine` on `ctx`, `peer` used synchronously.
struct Pair {
  explicit Pair(net::io_context& ctx) : mine(ctx), peer(ctx) {
    tcp::acceptor listener(ctx, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    peer.connect(listener.local_endpoint());
    listener.accept(mine);
  }
  tcp::socket mine;
  tcp::socket peer;
};

TEST(LooseSocket, BytesSentBeforeTheMoveAreReadOnTheOtherLoop) {
  net::io_context home;
  Pair p(home);
  net::write(p.peer, net::buffer(std::string_view("sent before")));
  error_code ec;
  LooseSocket loose = LooseSocket::takeFrom(p.mine, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(p.mine.is_open());

  net::io_context other;
  std::string got(11, '\0');
  error_code readEc, attachEc;
  bool nonBlocking = false;
  tcp::socket moved(other);
  net::post(other, [&] {
    moved = loose.attach(other.get_executor(), attachEc);
    if (attachEc) return;
    nonBlocking = moved.non_blocking();
    net::async_read(moved, net::buffer(got), [&](error_code e, std::size_t) {
      readEc = e;
      if (!e) net::write(moved, net::buffer(std::string_view("answer")), readEc);
    });
  });
  std::thread loop([&] { other.run(); });
  loop.join();

  ASSERT_FALSE(attachEc) << attachEc.message();
  EXPECT_FALSE(loose); // the socket holds the descriptor now
  EXPECT_TRUE(nonBlocking);
  EXPECT_FALSE(readEc) << readEc.message();
  EXPECT_EQ(got, "sent before");
  std::string answer(6, '\0');
  net::read(p.peer, net::buffer(answer), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(answer, "answer");
}

TEST(LooseSocket, ADroppedMoveClosesTheConnection) {
  net::io_context home;
  Pair p(home);
  {
    error_code ec;
    LooseSocket loose = LooseSocket::takeFrom(p.mine, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(peekPeer(p.peer.native_handle()), PeerState::quiet); // still open while held
  }
  // Bounded, so that a descriptor left open fails the test instead of hanging it.
  pollfd in{p.peer.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&in, 1, 10000), 1);
  EXPECT_EQ(peekPeer(p.peer.native_handle()), PeerState::gone);
}

TEST(LooseSocket, FailuresAreValues) {
  net::io_context home, other;
  error_code ec;

  tcp::socket closed(home);
  LooseSocket none = LooseSocket::takeFrom(closed, ec);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(none);

  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // At or above the process's limit no descriptor can be open.
  const int notOpen = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 30));
  struct Case {
    const char* name;
    LooseSocket loose;
  } cases[] = {
      {"nothing held", LooseSocket()},
      {"a descriptor that is not open", LooseSocket(UniqueFd(notOpen), tcp::v4())},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ec = {};
    tcp::socket s = c.loose.attach(other.get_executor(), ec);
    EXPECT_TRUE(ec);
    EXPECT_FALSE(s.is_open());
  }
}

} // namespace
} // namespace routegate
