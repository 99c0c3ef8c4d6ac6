// Waits queued on the loop's reactor as the descriptor stands: they complete on the next input
// after a drain, at once for input that came while nothing waited, with operation_aborted when
// cancelled, and never reach an owner that is gone.
#include "lib/base/read_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

namespace routegate {
namespace {

using namespace std::chrono_literals;
using tcp = net::ip::tcp;

// A connected loopback pair: `socket` is the loop's end, `peer` a plain descriptor.
struct Pair {
  explicit Pair(net::io_context& ctx) : socket(ctx) {
    tcp::acceptor acceptor(ctx, {net::ip::address_v4::loopback(), 0});
    tcp::socket client(ctx);
    client.connect(acceptor.local_endpoint());
    socket = acceptor.accept();
    socket.non_blocking(true);
    peer = client.release();
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  void send(const char* s) const { ASSERT_GT(::send(peer, s, std::strlen(s), 0), 0); }
  // What a reader does before it waits: read until the socket has nothing.
  void drain() {
    char buf[64];
    while (::recv(socket.native_handle(), buf, sizeof buf, 0) > 0) {
    }
  }

  tcp::socket socket;
  int peer = -1;
};

// Runs the loop until `done`, a generous while at most.
template <typename Done> bool runUntil(net::io_context& ctx, Done done) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ctx.run_one_for(50ms);
  }
  return true;
}

class ReadWaitTest : public ::testing::Test {
protected:
  net::io_context ctx;
  // The loop stops once it runs out of work, as between two waits here.
  net::executor_work_guard<net::io_context::executor_type> guard = net::make_work_guard(ctx);
  Pair pair{ctx};
  Reactor& reactor = reactorOf(ctx.get_executor());
  ReadWait wait;
  std::optional<error_code> result;
  void start() {
    wait.start(reactor, pair.socket, [this](error_code ec) { result = ec; });
  }
};

TEST_F(ReadWaitTest, CompletesOnInputAfterADrainAndNotBefore) {
  // The first edges (the connection's) are counted at once; what matters is every later round.
  start();
  ASSERT_TRUE(runUntil(ctx, [&] { return result.has_value(); }));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    pair.drain();
    result.reset();
    start();
    ctx.poll();
    ctx.poll();
    EXPECT_FALSE(result) << "completed with nothing to read";
    pair.send("x");
    ASSERT_TRUE(runUntil(ctx, [&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
  }
}

TEST_F(ReadWaitTest, InputThatCameWhileNothingWaitedCompletesAtOnce) {
  start();
  ASSERT_TRUE(runUntil(ctx, [&] { return result.has_value(); }));
  pair.drain();
  result.reset();
  start();
  ctx.poll();
  ASSERT_FALSE(result);
  pair.send("a");
  ASSERT_TRUE(runUntil(ctx, [&] { return result.has_value(); }));
  // The edge for "b" comes while nothing waits: the reactor sees it and the next wait may not
  // miss it, though the caller has not drained.
  pair.send("b");
  ctx.poll();
  ctx.poll();
  result.reset();
  start();
  ASSERT_TRUE(runUntil(ctx, [&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
}

TEST_F(ReadWaitTest, CancelAndCloseCompleteWithOperationAborted) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "cancel");
    Pair p(ctx);
    result.reset();
    // The first wait on a new socket completes at once; the second is queued.
    wait.start(reactor, p.socket, [this](error_code ec) { result = ec; });
    ASSERT_TRUE(runUntil(ctx, [&] { return result.has_value(); }));
    p.drain();
    result.reset();
    wait.start(reactor, p.socket, [this](error_code ec) { result = ec; });
    ctx.poll();
    ASSERT_FALSE(result);
    if (close)
      p.socket.close();
    else
      p.socket.cancel();
    ASSERT_TRUE(runUntil(ctx, [&] { return result.has_value(); }));
    EXPECT_EQ(*result, net::error::operation_aborted);
  }
}

TEST_F(ReadWaitTest, ACoroutineWaitsWithoutReadingFirst) {
  start();
  ASSERT_TRUE(runUntil(ctx, [&] { return result.has_value(); }));
  pair.drain();
  bool done = false;
  net::co_spawn(
      ctx,
      [&]() -> Task<void> {
        auto [ec] = co_await wait.async(reactor, pair.socket, net::as_tuple(net::use_awaitable));
        EXPECT_FALSE(ec);
        char c = 0;
        EXPECT_EQ(::recv(pair.socket.native_handle(), &c, 1, 0), 1);
        EXPECT_EQ(c, 'z');
        done = true;
      },
      net::detached);
  ctx.poll();
  ctx.poll();
  pair.send("z");
  ASSERT_TRUE(runUntil(ctx, [&] { return done; }));
}

// An owner that goes with its wait still queued: the wait frees itself on completion, and a
// loop torn down with a wait queued drops the handler without calling it. ASan sees the rest.
TEST(ReadWaitOwnership, AnOrphanOrAbandonedWaitNeverCallsBack) {
  for (bool tearDown : {false, true}) {
    SCOPED_TRACE(tearDown ? "loop torn down" : "orphaned, then cancelled");
    auto alive = std::make_shared<int>(0);
    bool called = false;
    {
      net::io_context ctx;
      auto guard = net::make_work_guard(ctx);
      Pair pair(ctx);
      Reactor& reactor = reactorOf(ctx.get_executor());
      auto w = std::make_unique<ReadWait>();
      // The first wait on a new socket completes at once; the second is queued.
      bool primed = false;
      w->start(reactor, pair.socket, [&primed](error_code) { primed = true; });
      ASSERT_TRUE(runUntil(ctx, [&] { return primed; }));
      pair.drain();
      w->start(reactor, pair.socket, [&called, alive](error_code) { called = true; });
      ctx.poll();
      ASSERT_TRUE(w->pending());
      ReadWait::orphan(std::move(w));
      if (!tearDown) {
        pair.socket.cancel();
        ctx.poll();
        EXPECT_EQ(alive.use_count(), 1) << "the handler is released once the wait completes";
      }
    }
    EXPECT_FALSE(called);
    EXPECT_EQ(alive.use_count(), 1);
  }
}

} // namespace
} // namespace routegate
