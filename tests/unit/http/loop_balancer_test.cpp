// Where connections live: the balancing rule on its own, then connections that move between the
// loops of a real server while their clients keep sending.
#include "lib/http/loop_balancer.hpp"

#include "lib/http/server.hpp"

#include "tests/support/fixture.hpp"
#include "tests/support/raw_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace routegate::http {
namespace {

using namespace std::chrono_literals;

struct Look {
  std::vector<LoopLoad> loads;
  MoveOrder want;
};

void expectOrders(BalanceRule& rule, const std::vector<Look>& looks) {
  for (std::size_t i = 0; i < looks.size(); ++i) {
    MoveOrder got = rule.decide(looks[i].loads);
    EXPECT_EQ(got.count, looks[i].want.count) << "look " << i;
    if (looks[i].want) {
      EXPECT_EQ(got.from, looks[i].want.from) << "look " << i;
      EXPECT_EQ(got.to, looks[i].want.to) << "look " << i;
    }
  }
}

const MoveOrder none{};

TEST(BalanceRule, PacksLightLoopsOnceTheirLoadHoldsStill) {
  BalanceRule rule;
  expectOrders(rule, {
                         // Connections still arriving: nothing yet.
                         {{{0.1, 1}, {0.1, 1}}, none},
                         {{{0.2, 3}, {0.2, 3}}, none},
                         // Two alike periods: the last loop's connections join the first's.
                         {{{0.35, 3}, {0.38, 3}}, {1, 0, 3}},
                         // Calm while the move takes effect.
                         {{{0.7, 6}, {0.0, 0}}, none},
                         {{{0.7, 6}, {0.0, 0}}, none},
                         {{{0.7, 6}, {0.0, 0}}, none},
                     });
}

TEST(BalanceRule, LeavesLoopsThatWouldFillOneCore) {
  BalanceRule rule;
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(rule.decide(std::vector<LoopLoad>{{0.7, 1}, {0.65, 1}}));
    EXPECT_FALSE(rule.decide(std::vector<LoopLoad>{{1.0, 32}, {1.0, 32}}));
    // One loop holding every connection is nothing to pack.
    EXPECT_FALSE(rule.decide(std::vector<LoopLoad>{{0.1, 5}, {0.0, 0}}));
  }
  // Many connections at half a core each, however long it holds: one loop would be full (60
  // relayed exchanges at a time, with the engine's connections being dialled, were).
  BalanceRule many;
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(many.decide(std::vector<LoopLoad>{{0.5, 30}, {0.48, 30}})) << "look " << i;
}

TEST(BalanceRule, PacksTheLastLoopIntoTheFirstOfMany) {
  BalanceRule rule;
  std::vector<LoopLoad> loads{{0.1, 1}, {0.0, 0}, {0.1, 2}, {0.1, 1}};
  EXPECT_FALSE(rule.decide(loads));
  MoveOrder order = rule.decide(loads);
  EXPECT_EQ(order.from, 3);
  EXPECT_EQ(order.to, 0);
  EXPECT_EQ(order.count, 1);
}

// Looks until the rule orders a move; how many it took.
int looksUntilMove(BalanceRule& rule, const std::vector<LoopLoad>& loads) {
  for (int n = 1; n <= 20 * BalanceRule::packHoldPeriods; ++n)
    if (rule.decide(loads)) return n;
  return -1;
}

TEST(BalanceRule, AFullLoopShedsHalfOnceItStaysFull) {
  BalanceRule rule;
  const std::vector<LoopLoad> full{{0.98, 9}, {0.3, 1}};
  // A loop full for one period only (connections arriving together) keeps them.
  EXPECT_FALSE(rule.decide(full));
  EXPECT_FALSE(rule.decide(std::vector<LoopLoad>{{0.7, 9}, {0.3, 1}}));
  EXPECT_FALSE(rule.decide(full));
  MoveOrder order = rule.decide(full);
  EXPECT_EQ(order.from, 0);
  EXPECT_EQ(order.to, 1);
  EXPECT_EQ(order.count, 4);
  // Nothing held against packing: it was not undoing one.
  EXPECT_LE(looksUntilMove(rule, {{0.3, 5}, {0.3, 5}}), BalanceRule::calmPeriods + 2);
}

TEST(BalanceRule, SheddingThatUndoesPackingHoldsPackingOffLongerEachTime) {
  BalanceRule rule;
  const std::vector<LoopLoad> light{{0.5, 1}, {0.5, 1}};
  const std::vector<LoopLoad> packedButFull{{0.99, 2}, {0.0, 0}};
  std::vector<int> holds;
  for (int round = 0; round < 3; ++round) {
    ASSERT_GT(looksUntilMove(rule, light), 0);         // packed
    ASSERT_GT(looksUntilMove(rule, packedButFull), 0); // and shed soon after
    holds.push_back(looksUntilMove(rule, light));
  }
  EXPECT_GE(holds[0], BalanceRule::packHoldPeriods - 2);
  EXPECT_GE(holds[1], 2 * BalanceRule::packHoldPeriods - 2);
  EXPECT_GE(holds[2], 4 * BalanceRule::packHoldPeriods - 2);
}

TEST(BalanceRule, APackingThatLastsStartsTheHoldsAfresh) {
  BalanceRule rule;
  const std::vector<LoopLoad> light{{0.5, 1}, {0.5, 1}};
  const std::vector<LoopLoad> packed{{0.7, 2}, {0.0, 0}};
  const std::vector<LoopLoad> packedButFull{{0.99, 2}, {0.0, 0}};
  ASSERT_GT(looksUntilMove(rule, light), 0);
  ASSERT_GT(looksUntilMove(rule, packedButFull), 0); // undone: held 150, the next hold 300
  ASSERT_GE(looksUntilMove(rule, light), BalanceRule::packHoldPeriods - 2);
  for (int i = 0; i <= BalanceRule::undoWithin; ++i)
    ASSERT_FALSE(rule.decide(packed));               // this one lasts
  ASSERT_GT(looksUntilMove(rule, packedButFull), 0); // shed long after: no hold
  ASSERT_LE(looksUntilMove(rule, light), BalanceRule::calmPeriods + 2);
  ASSERT_GT(looksUntilMove(rule, packedButFull), 0);
  int hold = looksUntilMove(rule, light);
  EXPECT_GE(hold, BalanceRule::packHoldPeriods - 2);
  EXPECT_LT(hold, 2 * BalanceRule::packHoldPeriods - 2);
}

// Closed-loop clients packed onto one loop may fill it: the packing stays while the loop answers
// them as fast as the two loops did, and goes when it answers slower, or when other connections
// come (a burst beside them).
TEST(BalanceRule, AFullPackedLoopKeepsItsConnectionsWhileItAnswersAsFast) {
  const std::vector<LoopLoad> light{{0.58, 1, 7750}, {0.58, 1, 7750}};
  struct Case {
    const char* name;
    std::vector<LoopLoad> after;
    bool sheds;
  };
  const Case cases[] = {
      {"faster than the two", {{0.96, 2, 17400}, {0.0, 0, 0}}, false},
      {"a little slower", {{0.97, 2, 13500}, {0.0, 0, 0}}, false},
      {"slower than the two", {{0.99, 2, 9000}, {0.0, 0, 0}}, true},
      {"others came", {{0.99, 3, 17400}, {0.2, 1, 100}}, true},
      {"answers not measured", {{0.99, 2, 0}, {0.0, 0, 0}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BalanceRule rule;
    ASSERT_GT(looksUntilMove(rule, light), 0);
    bool shed = false;
    for (int i = 0; i < 50 && !shed; ++i)
      shed = static_cast<bool>(rule.decide(c.after));
    EXPECT_EQ(shed, c.sheds);
  }
  // Slow periods among fast ones are noise.
  BalanceRule rule;
  ASSERT_GT(looksUntilMove(rule, light), 0);
  for (int i = 0; i < 50; ++i) {
    const double rate = i % 3 ? 17400 : 11000;
    EXPECT_FALSE(rule.decide(std::vector<LoopLoad>{{0.97, 2, rate}, {0.0, 0, 0}})) << i;
  }
}

// New clients after the last ones left: a hold that their load earned does not apply.
TEST(BalanceRule, ForgettingEndsAHold) {
  BalanceRule rule;
  const std::vector<LoopLoad> light{{0.5, 1}, {0.5, 1}};
  ASSERT_GT(looksUntilMove(rule, light), 0);
  ASSERT_GT(looksUntilMove(rule, std::vector<LoopLoad>{{0.99, 2}, {0.0, 0}}), 0);
  rule.forget();
  EXPECT_EQ(looksUntilMove(rule, light), 2);
}

// The answer names the thread that served it; the answer comes a millisecond late, so that the
// loops are nearly idle and light enough to be packed.
Task<void> whichThread(ResponseWriter& w, Request&) {
  net::steady_timer delay(co_await net::this_coro::executor);
  delay.expires_after(1ms);
  co_await delay.async_wait(net::as_tuple(net::use_awaitable));
  std::ostringstream id;
  id << std::this_thread::get_id();
  co_await w.write(id.str());
}

// Two keep-alive connections start on two loops (they are handed out in turn), are packed onto
// one, and keep being answered, each request whole, while and after they move. The clients send
// each request as soon as the last answer is in, so input also arrives while a connection moves.
TEST(LoopBalancer, LightConnectionsArePackedOntoOneLoopWithoutLosingARequest) {
  Server server(whichThread, ServerOptions{.threads = 2, .balanceEvery = 20ms});
  ASSERT_FALSE(server.listen("0"));
  std::thread serving([&] { server.run(); });

  test::RawClient a(server.port());
  test::RawClient b(server.port());
  const std::string get = "GET /which HTTP/1.1\r\nHost: t\r\n\r\n";
  auto ask = [&](test::RawClient& c) {
    EXPECT_TRUE(c.send(get));
    test::Reply r = c.readAnswer();
    EXPECT_EQ(r.status, 200);
    return r.body;
  };
  std::string lastA = ask(a);
  std::string lastB = ask(b);
  EXPECT_NE(lastA, lastB) << "accepted connections go to the loops in turn";
  auto until = std::chrono::steady_clock::now() + 20s;
  while (lastA != lastB && std::chrono::steady_clock::now() < until &&
         !testing::Test::HasFailure()) {
    lastA = ask(a);
    lastB = ask(b);
  }
  EXPECT_EQ(lastA, lastB) << "the two connections were not packed onto one loop";
  // Packed, they stay so, and every request is still answered.
  for (int i = 0; i < 100 && !testing::Test::HasFailure(); ++i) {
    EXPECT_EQ(ask(a), lastA);
    EXPECT_EQ(ask(b), lastA);
  }
  server.stop();
  serving.join();
}

// A server stopped while its connections move between loops (looked at every millisecond, so
// that moves are under way) leaves no descriptor open: a socket on its way to another loop is
// closed with the task that carries it.
TEST(LoopBalancer, StoppingWhileConnectionsMoveLeavesNoDescriptor) {
  const int before = test::openDescriptors(::getpid());
  ASSERT_GT(before, 0);
  {
    Server server(whichThread, ServerOptions{.threads = 3, .balanceEvery = 1ms});
    ASSERT_FALSE(server.listen("0"));
    std::thread serving([&] { server.run(); });
    const std::string get = "GET /which HTTP/1.1\r\nHost: t\r\n\r\n";
    std::vector<std::unique_ptr<test::RawClient>> clients;
    for (int i = 0; i < 6; ++i)
      clients.push_back(std::make_unique<test::RawClient>(server.port()));
    for (int round = 0; round < 20; ++round)
      for (auto& c : clients) {
        ASSERT_TRUE(c->send(get));
        EXPECT_EQ(c->readAnswer().status, 200);
      }
    for (auto& c : clients)
      ASSERT_TRUE(c->send(get)); // in flight as the server stops
    server.stop();
    serving.join();
  }
  EXPECT_LE(test::waitForDescriptorsAtMost(::getpid(), before, 5s), before);
}

} // namespace
} // namespace routegate::http
