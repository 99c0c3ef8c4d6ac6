// A connection's read buffer: growth up to its maximum, room made by consuming, bytes kept in
// order through growth and compaction, and what release() and clear() keep.
#include "lib/http/input_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace routegate::http {
namespace {

// The buffer beside a plain string of what it should hold.
struct Checked {
  explicit Checked(std::size_t max) : in(max) {}

  // Writes up to `n` new bytes into the room prepare() gives; returns the room's size.
  std::size_t receive(std::size_t n = SIZE_MAX) {
    std::span<char> room = in.prepare();
    std::size_t k = std::min(n, room.size());
    for (std::size_t i = 0; i < k; ++i)
      room[i] = static_cast<char>('a' + (next++ % 26));
    expected.append(room.data(), k);
    in.commit(k);
    return room.size();
  }
  void consume(std::size_t n) {
    in.consume(n);
    expected.erase(0, n);
  }
  bool holdsExpected() const { return in.data() == expected && in.size() == expected.size(); }

  InputBuffer in;
  std::string expected;
  std::size_t next = 0;
};

TEST(InputBuffer, GrowsUpToItsMaximumThenHasNoRoom) {
  for (std::size_t max :
       {readBlockSize, std::size_t(10000), 4 * readBlockSize, std::size_t(70001)}) {
    SCOPED_TRACE(max);
    Checked b(max);
    EXPECT_EQ(b.receive(), readBlockSize) << "starts with one read block";
    while (b.receive() != 0) {
      ASSERT_LE(b.in.size(), max);
    }
    EXPECT_EQ(b.in.size(), max);
    EXPECT_TRUE(b.in.prepare().empty()) << "full at the maximum";
    EXPECT_TRUE(b.holdsExpected());
  }
}

TEST(InputBuffer, ConsumingMakesRoomAgainWhenFullAtTheMaximum) {
  struct Case {
    std::size_t max;
    std::size_t consumed;
  };
  for (Case c :
       {Case{readBlockSize, 1}, Case{readBlockSize, 1000}, Case{10000, 3000}, Case{10000, 9999}}) {
    SCOPED_TRACE(testing::Message() << c.max << " consumed " << c.consumed);
    Checked b(c.max);
    while (b.receive() != 0) {
    }
    b.consume(c.consumed);
    EXPECT_TRUE(b.holdsExpected());
    EXPECT_EQ(b.receive(), c.consumed) << "the consumed bytes' room, no more";
    EXPECT_TRUE(b.holdsExpected()) << "bytes moved to the front out of order";
    EXPECT_TRUE(b.in.prepare().empty());
  }
}

// Reads and consumes of uneven sizes, as a connection does with headers and pipelined requests.
TEST(InputBuffer, KeepsBytesInOrderThroughGrowthAndCompaction) {
  struct Step {
    std::size_t receive;
    std::size_t consume;
  };
  const Step steps[] = {{100, 0}, {4000, 7},     {5000, 1}, {SIZE_MAX, 4090},
                        {1, 1},   {SIZE_MAX, 0}, {0, 9000}, {SIZE_MAX, 3},
                        {20, 0},  {0, 20000},    {3000, 0}, {SIZE_MAX, 1}};
  Checked b(3 * readBlockSize);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].receive) b.receive(steps[i].receive);
    ASSERT_TRUE(b.holdsExpected());
    b.consume(std::min(steps[i].consume, b.in.size()));
    ASSERT_TRUE(b.holdsExpected());
    ASSERT_EQ(b.in.empty(), b.expected.empty());
  }
}

TEST(InputBuffer, ConsumingEverythingGivesTheWholeBlockBack) {
  Checked b(4 * readBlockSize);
  b.receive(1000);
  b.consume(1000);
  EXPECT_TRUE(b.in.empty());
  EXPECT_EQ(b.receive(), readBlockSize);
}

// Between requests: pending bytes (pipelined input) stay, a grown buffer shrinks when they fit
// in a read block, and an empty one holds nothing.
TEST(InputBuffer, ReleaseKeepsPendingBytesAndShrinksAGrownBuffer) {
  struct Case {
    const char* name;
    std::size_t received;
    std::size_t consumed;
    std::size_t roomAfter; // prepare() after release(), where it shows the size kept
  };
  constexpr std::size_t anyRoom = SIZE_MAX;
  const Case cases[] = {
      {"empty after growth", 3 * readBlockSize, 3 * readBlockSize, readBlockSize},
      {"small pending after growth", 3 * readBlockSize, 3 * readBlockSize - 100,
       readBlockSize - 100},
      {"a block's worth pending", 3 * readBlockSize, 2 * readBlockSize, anyRoom},
      {"more than a block pending", 3 * readBlockSize, readBlockSize, anyRoom},
      {"small pending, never grown", 1000, 10, readBlockSize - 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Checked b(4 * readBlockSize);
    while (b.expected.size() < c.received)
      b.receive(c.received - b.expected.size());
    b.consume(c.consumed);
    b.in.release();
    EXPECT_TRUE(b.holdsExpected());
    std::size_t room = b.receive();
    if (c.roomAfter != anyRoom) {
      EXPECT_EQ(room, c.roomAfter);
    }
    EXPECT_TRUE(b.holdsExpected());
  }
}

TEST(InputBuffer, ClearDropsEverything) {
  Checked b(4 * readBlockSize);
  b.receive(3 * readBlockSize);
  b.consume(5);
  b.in.clear();
  EXPECT_TRUE(b.in.empty());
  EXPECT_EQ(b.in.size(), 0u);
  EXPECT_TRUE(b.in.data().empty());
  b.expected.clear();
  EXPECT_EQ(b.receive(), readBlockSize) << "a fresh read block";
  EXPECT_TRUE(b.holdsExpected()) << "bytes of before came back";
}

} // namespace
} // namespace routegate::http
