#include "lib/client/pool.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <memory>
#include <thread>
#include <vector>
#include <unistd.h>

namespace routegate::client {
namespace {

Pool::Idle idleFd(int fd) {
  Pool::Idle idle;
  idle.fd = fd;
  return idle;
}

using namespace std::chrono_literals;

// A connected pair; the test keeps the peer end.
std::pair<int, int> pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {fds[0], fds[1]};
}

TEST(Pool, KeepsTwoPerKeyAndHandsBackTheNewestLiveOne) {
  Pool pool(100, 2, 90s);
  auto [a, pa] = pair();
  auto [b, pb] = pair();
  auto [c, pc] = pair();
  pool.put("k", idleFd(a));
  pool.put("k", idleFd(b));
  pool.put("k", idleFd(c)); // over the share: closed at once
  EXPECT_EQ(pool.idleCount(), 2u);
  char byte;
  EXPECT_EQ(::recv(pc, &byte, 1, 0), 0);

  ::close(pb); // the newest one's peer went away: skipped and closed
  auto got = pool.take("k");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fd, a);
  EXPECT_FALSE(pool.take("k"));
  EXPECT_FALSE(pool.take("other"));
  ::close(a);
  ::close(pa);
  ::close(pc);
}

TEST(Pool, ConnectionWithUnreadBytesIsNotReused) {
  Pool pool(100, 2, 90s);
  auto [a, pa] = pair();
  pool.put("k", idleFd(a));
  ASSERT_EQ(::send(pa, "x", 1, 0), 1);
  EXPECT_FALSE(pool.take("k"));
  ::close(pa);
}

TEST(Pool, TotalCapEvictsTheOldestAndIdleOnesExpire) {
  Pool pool(3, 2, 200ms);
  std::vector<int> peers;
  for (int i = 0; i < 4; ++i) {
    auto [fd, peer] = pair();
    peers.push_back(peer);
    pool.put("k" + std::to_string(i), idleFd(fd));
  }
  EXPECT_EQ(pool.idleCount(), 3u);
  EXPECT_FALSE(pool.take("k0"));
  for (int i = 0; i < 100 && pool.idleCount() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.idleCount(), 0u);
  char byte;
  for (int p : peers) {
    EXPECT_EQ(::recv(p, &byte, 1, 0), 0); // closed by the pool
    ::close(p);
  }
}

// An owner that closes what the pool drops and records it.
struct Keeper final : Pool::Owner {
  std::vector<int> discarded;
  void discard(int fd) override {
    discarded.push_back(fd);
    ::close(fd);
  }
};

TEST(Pool, OwnersGetTheirOwnBackAndCloseWhatThePoolDrops) {
  Pool pool(100, 2, 90s);
  auto one = std::make_shared<Keeper>(), two = std::make_shared<Keeper>();
  auto [a, pa] = pair();
  auto [b, pb] = pair();
  auto [c, pc] = pair();
  pool.put("k", {a, false, one});
  pool.put("k", {b, false, two});
  auto got = pool.take("k", one.get()); // not the newest: the caller's own
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fd, a);
  EXPECT_EQ(got->owner, one);
  pool.put("k", {a, false, one});
  pool.put("k", {c, false, one}); // over the share: closed by its owner
  EXPECT_EQ(one->discarded, std::vector<int>{c});
  got = pool.take("k", nullptr); // no preference: the newest
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fd, a);
  ::close(pb); // gone while idle: dropped through its owner
  EXPECT_FALSE(pool.take("k", one.get()));
  EXPECT_EQ(two->discarded, std::vector<int>{b});
  EXPECT_EQ(pool.idleCount(), 0u);
  pool.put("k", {a, false, one});
  pool.clear();
  EXPECT_EQ(one->discarded, (std::vector<int>{c, a}));
  ::close(pa);
  ::close(pc);
}

// A pinned connection goes back to its owner only, still counts against the limits, and leaves
// quietly when its owner says it is gone.
TEST(Pool, PinnedConnectionsStayWithTheirOwner) {
  Pool pool(100, 2, 90s);
  auto one = std::make_shared<Keeper>(), two = std::make_shared<Keeper>();
  auto [a, pa] = pair();
  auto [b, pb] = pair();
  auto [c, pc] = pair();
  pool.put("k", {a, false, one, true});
  EXPECT_FALSE(pool.take("k", two.get()));
  EXPECT_FALSE(pool.take("k"));
  pool.put("k", {b, false, two, true});
  pool.put("k", {c, false, two, false}); // over the share
  EXPECT_EQ(two->discarded, std::vector<int>{c});
  auto got = pool.take("k", one.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fd, a);
  EXPECT_TRUE(got->pinned);
  pool.put("k", {a, false, one, true});
  pool.dropPinned(two.get());
  EXPECT_EQ(pool.idleCount(), 1u);
  EXPECT_EQ(two->discarded, std::vector<int>{c}); // b is its owner's to close
  ::close(b);
  ::close(pa); // gone while idle: dropped through its owner
  EXPECT_FALSE(pool.take("k", one.get()));
  EXPECT_EQ(one->discarded, std::vector<int>{a});
  ::close(pb);
  ::close(pc);
}

} // namespace
} // namespace routegate::client
