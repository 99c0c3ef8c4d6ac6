// What a relayed exchange costs the heap, once the loop has served a few: the relay's coroutine
// frames must fit the blocks the loop recycles, and its per-exchange objects come from the loop's
// caches. A local added to a frame, or a cache that stops being found, shows up here as more
// allocations per exchange, long before it shows in a benchmark.
#include "app/web/relay.hpp"
#include "lib/http/server.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/raw_client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

namespace {

// Only the server's loop thread counts: the fake engine and the test's client allocate freely.
thread_local bool countHere = false;
std::atomic<std::uint64_t> allocations{0};
// The sizes of the latest ones, to tell in a failure which allocation is new.
std::array<std::atomic<std::size_t>, 64> latestSizes{};

void* allocate(std::size_t n) {
  if (countHere)
    latestSizes[allocations.fetch_add(1, std::memory_order_relaxed) % latestSizes.size()].store(
        n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

} // namespace

// For this test binary: every allocation through operator new (arrays and nothrow forms go
// through this one) passes the counter.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace routegate {
namespace {

using namespace std::chrono_literals;

// Allocations per relayed exchange, the server's side and the client's together, as the code
// stands: none (the engine's target, its pool key with it, is resolved once at start). Never
// raise it to let a change through.
constexpr double kBudget = 0;
constexpr int kWarmUp = 200;
constexpr int kMeasured = 1000;

TEST(RelayAllocationBudget, AKeptAliveExchangeAllocatesNoMoreThanItsBudget) {
  test::FakeEngine engine;
  engine.reply(test::EngineReply{.fields = {{"Content-Type", "application/json"}},
                                 .body = R"({"trip":{"legs":[]}})"});
  const EngineUrl engineUrl(engine.url("/route"));
  http::Server server(
      [&](http::ResponseWriter& w, http::Request& r) { return proxyToValhalla(w, r, engineUrl); },
      http::ServerOptions{.threads = 1, .balanceEvery = 0ms});
  ASSERT_FALSE(server.listen("0"));
  std::thread loop([&] {
    countHere = true;
    (void)server.run();
  });

  test::RawClient browser(server.port());
  const std::string request = "POST /route HTTP/1.1\r\nHost: routegate.test\r\n"
                              "Content-Type: application/json\r\nContent-Length: 28\r\n\r\n"
                              R"({"locations":[],"costing":1})";
  auto relay = [&](int times) {
    for (int i = 0; i < times; ++i) {
      ASSERT_TRUE(browser.send(request));
      auto reply = browser.readReply();
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 200);
      ASSERT_EQ(reply->body, R"({"trip":{"legs":[]}})");
    }
  };
  relay(kWarmUp);
  const std::uint64_t before = allocations.load();
  relay(kMeasured);
  const double perExchange = double(allocations.load() - before) / kMeasured;
  server.stop();
  loop.join();

  RecordProperty("AllocationsPerExchange", std::to_string(perExchange));
  std::printf("allocations per relayed exchange: %.3f\n", perExchange);
  EXPECT_EQ(engine.connections(), 1) << "the engine connection was not kept between exchanges";
  std::string sizes;
  const std::uint64_t end = allocations.load();
  for (std::uint64_t i = end - std::min<std::uint64_t>(end, 2 * std::size_t(kBudget + 1)); i < end;
       ++i)
    sizes += " " + std::to_string(latestSizes[i % latestSizes.size()].load());
  EXPECT_LE(perExchange, kBudget + 0.05) << "the sizes of the last allocations:" << sizes;
}

} // namespace
} // namespace routegate
