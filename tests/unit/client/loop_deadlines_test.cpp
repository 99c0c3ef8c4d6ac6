#include "lib/client/loop_deadlines.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace routegate::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Deadlines set in any order pass in the order of their times, on the loop's one timer; one
// cancelled or destroyed before its time never passes, and one set again counts from then.
TEST(LoopDeadlines, PassInTheirOrderUnlessCancelledOrGone) {
  net::io_context ioc;
  std::string passed;
  auto start = Clock::now();
  Deadline late, early, cancelled, moved;
  auto gone = std::make_unique<Deadline>();
  late.set(ioc.get_executor(), start + 60ms, [&] { passed += "late "; });
  gone->set(ioc.get_executor(), start + 20ms, [&] { passed += "gone "; });
  early.set(ioc.get_executor(), start + 10ms, [&] { passed += "early "; }); // sets the timer sooner
  cancelled.set(ioc.get_executor(), start + 15ms, [&] { passed += "cancelled "; });
  moved.set(ioc.get_executor(), start + 5ms, [&] { passed += "moved-early "; });
  moved.set(ioc.get_executor(), start + 40ms, [&] { passed += "moved "; });
  cancelled.cancel();
  gone.reset();
  EXPECT_TRUE(late.armed());
  EXPECT_FALSE(cancelled.armed());
  ioc.run_for(2s);
  EXPECT_EQ(passed, "early moved late ");
  EXPECT_FALSE(late.armed());
  EXPECT_GE(Clock::now() - start, 60ms);

  // The loop's timer waits again after a wait that found nothing due.
  Deadline again;
  again.set(ioc.get_executor(), Clock::now() + 5ms, [&] { passed += "again"; });
  ioc.restart();
  ioc.run_for(2s);
  EXPECT_EQ(passed, "early moved late again");
}

// A loop that goes with deadlines still set calls none of them, and a deadline that outlives
// its loop is left unset.
TEST(LoopDeadlines, ALoopThatGoesCallsNone) {
  Deadline outlives;
  bool called = false;
  {
    net::io_context ioc;
    Deadline inside;
    inside.set(ioc.get_executor(), Clock::now() + 1h, [&] { called = true; });
    outlives.set(ioc.get_executor(), Clock::now() + 1h, [&] { called = true; });
    ioc.poll();
  }
  EXPECT_FALSE(called);
  EXPECT_FALSE(outlives.armed());
}

} // namespace
} // namespace routegate::client
