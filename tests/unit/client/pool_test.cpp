#include "lib/client/pool.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace routegate::client {
namespace {

// The loop an idle connection is registered with; records what the pool closed of its own.
struct Loop {
  std::vector<int> closed;
};

// A descriptor as the pool holds it: registered with `loop` (null: bare) until detached.
class TestConnection final : public IdleConnection {
public:
  TestConnection(int fd, Loop* loop, bool pinned)
      : fd_(fd), loop_(loop), home_(loop), pinned_(pinned) {}
  ~TestConnection() override {
    if (home_) home_->closed.push_back(fd_);
    ::close(fd_);
  }
  int fd() const override { return fd_; }
  const void* loop() const override { return loop_; }
  bool pinned() const override { return pinned_; }
  bool detach() override {
    if (pinned_) return false;
    loop_ = nullptr;
    return true;
  }

private:
  int fd_;
  Loop* loop_;
  Loop* home_; // where its closing is recorded, also once detached
  bool pinned_;
};

std::unique_ptr<IdleConnection> idleFd(int fd, Loop* loop = nullptr, bool pinned = false) {
  return std::make_unique<TestConnection>(fd, loop, pinned);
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
  EXPECT_EQ(got->fd(), a);
  EXPECT_FALSE(pool.take("k"));
  EXPECT_FALSE(pool.take("other"));
  got.reset();
  EXPECT_EQ(::recv(pa, &byte, 1, 0), 0); // the taker's to close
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
  for (int i = 0; i < 100 && pool.idleCount() > 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.idleCount(), 0u);
  char byte;
  for (int p : peers) {
    EXPECT_EQ(::recv(p, &byte, 1, 0), 0); // closed by the pool
    ::close(p);
  }
}

// A return reuses the entry of a connection taken before: it must carry the new key and the
// new time, not the old ones.
TEST(Pool, AReturnAfterATakeIsKeptUnderItsOwnKeyAndTime) {
  Pool pool(100, 2, 1s);
  const std::string longKey = "http|a-host-name-longer-than-the-first-key.example:8002";
  auto [a, pa] = pair();
  auto [b, pb] = pair();
  pool.put("k", idleFd(a));
  auto first = pool.take("k");
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(700ms);
  pool.put(longKey, idleFd(b));
  EXPECT_FALSE(pool.take("k"));
  std::this_thread::sleep_for(600ms); // past the first return's expiry, not the second's
  EXPECT_EQ(pool.idleCount(), 1u);
  for (int i = 0; i < 100 && pool.idleCount() > 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.idleCount(), 0u);
  // Expired under its own key: nothing is left there.
  EXPECT_FALSE(pool.take(longKey));
  char byte;
  EXPECT_EQ(::recv(pb, &byte, 1, 0), 0);
  ::close(pa);
  ::close(pb);
}

TEST(Pool, LoopsGetTheirOwnBackAndOthersTakeThemOver) {
  Pool pool(100, 2, 90s);
  Loop one, two;
  auto [a, pa] = pair();
  auto [b, pb] = pair();
  auto [c, pc] = pair();
  pool.put("k", idleFd(a, &one));
  pool.put("k", idleFd(b, &two));
  auto got = pool.take("k", &one); // not the newest: the caller's own
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fd(), a);
  EXPECT_EQ(got->loop(), &one);
  pool.put("k", std::move(got));
  pool.put("k", idleFd(c, &one)); // over the share: closed
  EXPECT_EQ(one.closed, std::vector<int>{c});
  got = pool.take("k", nullptr); // no preference: the newest, taken over from its loop
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fd(), a);
  EXPECT_EQ(got->loop(), nullptr);
  ::close(pb); // gone while idle: dropped
  EXPECT_FALSE(pool.take("k", &one));
  EXPECT_EQ(two.closed, std::vector<int>{b});
  EXPECT_EQ(pool.idleCount(), 0u);
  pool.put("k", std::move(got));
  pool.clear();
  EXPECT_EQ(one.closed, (std::vector<int>{c, a}));
  ::close(pa);
  ::close(pc);
}

// A pinned connection goes back to its loop only and still counts against the limits; when its
// loop goes, it is closed, while the loop's other connections stay as bare descriptors.
TEST(Pool, PinnedConnectionsStayWithTheirLoop) {
  Pool pool(100, 2, 90s);
  Loop one, two;
  auto [a, pa] = pair();
  auto [b, pb] = pair();
  auto [c, pc] = pair();
  auto [d, pd] = pair();
  pool.put("k", idleFd(a, &one, true));
  EXPECT_FALSE(pool.take("k", &two));
  EXPECT_FALSE(pool.take("k"));
  pool.put("k", idleFd(b, &two, true));
  pool.put("k", idleFd(c, &two, false)); // over the share
  EXPECT_EQ(two.closed, std::vector<int>{c});
  auto got = pool.take("k", &one);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fd(), a);
  EXPECT_TRUE(got->pinned());
  pool.put("k", std::move(got));
  pool.put("j", idleFd(d, &two, false));
  pool.loopGone(&two);
  EXPECT_EQ(pool.idleCount(), 2u);
  EXPECT_EQ(two.closed, (std::vector<int>{c, b}));
  got = pool.take("j", &one); // a bare descriptor now
  ASSERT_TRUE(got);
  EXPECT_EQ(got->loop(), nullptr);
  got.reset();
  ::close(pa); // gone while idle: dropped
  EXPECT_FALSE(pool.take("k", &one));
  EXPECT_EQ(one.closed, std::vector<int>{a});
  ::close(pb);
  ::close(pc);
  ::close(pd);
}

} // namespace
} // namespace routegate::client
