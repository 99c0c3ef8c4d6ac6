// Each loop's caches are its own, found only on the thread that runs the loop, and nothing is
// given back to a cache of a loop that is going away.
#include "lib/base/loop_caches.hpp"

#include "lib/base/block_pool.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace routegate {
namespace {

namespace net = boost::asio;

// A cache that counts what it is given.
struct Counted final : net::execution_context::service {
  static inline net::execution_context::id id;
  explicit Counted(net::execution_context& ctx) : service(ctx) {}
  int given = 0;

private:
  void shutdown() override {}
};

TEST(LoopCaches, FoundOnlyOnTheThreadThatRunsTheLoop) {
  EXPECT_EQ(LoopCaches::find<Counted>(), nullptr) << "off a loop there is none";
  net::io_context a;
  net::io_context b;
  Counted* fromA = nullptr;
  Counted* fromB = nullptr;
  Counted* elsewhere = nullptr;
  {
    LoopCaches::Enter onA(a);
    fromA = LoopCaches::find<Counted>();
    {
      LoopCaches::Enter onB(b);
      fromB = LoopCaches::find<Counted>();
    }
    EXPECT_EQ(LoopCaches::find<Counted>(), fromA) << "leaving b makes a current again";
    std::thread([&] { elsewhere = LoopCaches::find<Counted>(); }).join();
  }
  ASSERT_NE(fromA, nullptr);
  ASSERT_NE(fromB, nullptr);
  EXPECT_NE(fromA, fromB);
  EXPECT_EQ(fromA, &net::use_service<Counted>(a)) << "the cache is the loop's own service";
  EXPECT_EQ(elsewhere, nullptr);
  EXPECT_EQ(LoopCaches::find<Counted>(), nullptr);
}

// A service of the loop made before its block pool, so destroyed after it, holding a block.
struct HoldsABlock final : net::execution_context::service {
  static inline net::execution_context::id id;
  explicit HoldsABlock(net::execution_context& ctx) : service(ctx) {}
  Block block;

private:
  void shutdown() override {}
};

// What a loop gives back as it is torn down is freed, not kept: its caches may be gone already
// (ASan reports the use after free otherwise).
TEST(LoopCaches, WhatALoopGivesBackAsItEndsIsFreed) {
  auto ctx = std::make_unique<net::io_context>();
  LoopCaches::Enter on(*ctx);
  auto& holder = net::use_service<HoldsABlock>(*ctx);
  holder.block = takeBlock(readBlockSize);
  ASSERT_NE(LoopCaches::find<BlockPool>(), nullptr);
  ctx.reset();
  EXPECT_EQ(LoopCaches::find<BlockPool>(), nullptr) << "a loop that is gone is no thread's";
}

} // namespace
} // namespace routegate
