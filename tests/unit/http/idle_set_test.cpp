// The loop's idle set: parked connections wake on input and on hang-up (and know which),
// readiness that came while a connection was busy is not lost, a connection that is gone is
// never touched by a wait or event that outlives it, the busy watch, and shutdown.
#include "lib/http/idle_set.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

namespace routegate::http {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// A connected socket pair: one end is the connection's socket, on the loop's reactor, the other
// its client.
struct Pair {
  explicit Pair(net::io_context& ctx) : socket(ctx) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    socket.assign(net::ip::tcp::v4(), fds[0]);
  }
  ~Pair() {
    if (fds[1] >= 0) ::close(fds[1]);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  Socket& conn() { return socket; }
  void send(std::string_view s) const {
    ASSERT_EQ(::send(fds[1], s.data(), s.size(), 0), ssize_t(s.size()));
  }
  void halfClose() const { ::shutdown(fds[1], SHUT_WR); }
  void hangUp() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  // Reads what the connection has, as a woken connection does before it waits again.
  void drain() const {
    char buf[256];
    while (::recv(fds[0], buf, sizeof buf, 0) > 0) {
    }
  }

  Socket socket;
  int fds[2] = {-1, -1};
};

class IdleSetTest : public ::testing::Test {
protected:
  // A connection that records what the set tells it.
  class Probe final : public Idler {
  public:
    Probe(IdleSetTest& t, int id) : t_(t), id_(id) {}
    ~Probe() override { t_.destroyed.push_back(id_); }
    void wake(std::unique_ptr<Idler> self) override {
      t_.woken.push_back(id_);
      t_.busy[id_] = std::move(self);
    }
    bool readyWhileBusy() override {
      t_.busyReady.push_back(id_);
      return t_.goOnWatching;
    }

  private:
    IdleSetTest& t_;
    int id_;
  };

  void TearDown() override { set.closeAll(); }

  // Parks connection `id` (made now unless it is busy, handed back by the set).
  bool park(int id, Socket& socket) {
    std::unique_ptr<Idler>& c = busy[id];
    if (!c) c = std::make_unique<Probe>(*this, id);
    bool parked = set.park(c, socket);
    EXPECT_EQ(parked, c == nullptr)
        << "a parked connection belongs to the set, a refused one to the caller";
    if (parked) busy.erase(id);
    return parked;
  }
  bool watchBusy(int id, Socket& socket, bool on) {
    std::unique_ptr<Idler>& c = busy[id];
    if (!c) c = std::make_unique<Probe>(*this, id);
    return set.watchBusy(*c, socket, on);
  }
  int wakes(int id) const { return int(std::count(woken.begin(), woken.end(), id)); }
  bool wasWoken(int id) const { return wakes(id) > 0; }

  // Runs the loop until `done`, for a generous while at most.
  bool runUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ctx.run_one_for(100ms);
    }
    return true;
  }
  // Until connection `id` has been woken `times` times in all.
  bool runUntilWoken(int id, int times = 1) {
    return runUntil([&] { return wakes(id) >= times; });
  }

  net::io_context ctx;
  net::executor_work_guard<net::io_context::executor_type> guard = net::make_work_guard(ctx);
  IdleSet set{ctx};
  std::vector<int> woken;
  std::vector<int> busyReady;
  std::vector<int> destroyed;
  bool goOnWatching = true; // what a busy connection answers when told of readiness
  std::map<int, std::unique_ptr<Idler>> busy; // connections the test holds, not parked
};

TEST_F(IdleSetTest, WakesAParkedConnectionOnInputAndOnHangUp) {
  struct Case {
    const char* name;
    void (*fire)(Pair&);
    bool peerEnded; // what the woken connection is told
  };
  const Case cases[] = {
      {"input", [](Pair& p) { p.send("GET / HTTP/1.1\r\n\r\n"); }, false},
      {"half close", [](Pair& p) { p.halfClose(); }, true},
      {"hang-up", [](Pair& p) { p.hangUp(); }, true},
  };
  int id = 0;
  for (const Case& c : cases) {
    for (bool beforePark : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (beforePark ? ", before parking" : ", while parked"));
      Pair p(ctx);
      ++id;
      if (beforePark) c.fire(p);
      ASSERT_TRUE(park(id, p.conn()));
      if (!beforePark) {
        ctx.poll();
        EXPECT_FALSE(wasWoken(id)) << "woken with nothing to read";
        c.fire(p);
      }
      EXPECT_TRUE(runUntilWoken(id));
      EXPECT_EQ(wakes(id), 1);
      ASSERT_TRUE(busy[id]);
      EXPECT_EQ(busy[id]->peerEnded(), c.peerEnded);
      busy.erase(id);
    }
  }
}

// The connection joins the set once; every later park must still see new input.
TEST_F(IdleSetTest, WakesAgainAfterEveryPark) {
  Pair p(ctx);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(park(1, p.conn()));
    p.send("x");
    ASSERT_TRUE(runUntilWoken(1, round));
    p.drain();
  }
}

// Edge-triggered: the event for input that came while the connection was busy is the only one
// there will be, so parking must wake it.
TEST_F(IdleSetTest, InputThatCameWhileBusyWakesTheConnectionWhenItParks) {
  for (bool setWatching : {false, true}) {
    SCOPED_TRACE(setWatching ? "the set took the event meanwhile" : "the event waited in the set");
    woken.clear();
    Pair a(ctx), other(ctx);
    ASSERT_TRUE(park(1, a.conn()));
    a.send("first");
    ASSERT_TRUE(runUntilWoken(1));
    a.drain();
    // Busy now, serving "first"; the next request arrives meanwhile.
    a.send("second");
    if (setWatching) {
      // Another parked connection keeps the set watching; its input, sent after, shows that the
      // set has seen both events.
      ASSERT_TRUE(park(2, other.conn()));
      other.send("x");
      ASSERT_TRUE(runUntilWoken(2));
      busy.erase(2);
    }
    ASSERT_TRUE(park(1, a.conn()));
    EXPECT_TRUE(runUntilWoken(1, 2)) << "input that arrived while busy was lost";
    busy.erase(1);
  }
}

// A connection that is gone leaves its slot to the next one; an event still on its way for the
// old connection (here its descriptor outlives it) must find nothing to wake.
TEST_F(IdleSetTest, AnEventForAGoneConnectionDoesNotReachTheNextOneInItsPlace) {
  Pair gone(ctx), next(ctx), witness(ctx);
  ASSERT_TRUE(park(1, gone.conn()));
  gone.send("x");
  ASSERT_TRUE(runUntilWoken(1));
  busy.erase(1); // destroyed while busy
  ASSERT_EQ(destroyed, std::vector<int>{1});

  ASSERT_TRUE(park(2, next.conn()));
  ASSERT_TRUE(park(3, witness.conn()));
  gone.send("late");
  witness.send("x"); // after the late event: once the witness wakes, the set has seen both
  ASSERT_TRUE(runUntilWoken(3));
  EXPECT_FALSE(wasWoken(2)) << "woken by the input of the connection that was in its slot before";

  next.send("x");
  EXPECT_TRUE(runUntilWoken(2));
}

TEST_F(IdleSetTest, WatchBusyReportsReadinessUntilTurnedOff) {
  Pair a(ctx), witness(ctx);
  ASSERT_TRUE(watchBusy(1, a.conn(), true));
  ctx.poll();
  EXPECT_TRUE(busyReady.empty()) << "reported with nothing to read";

  a.send("next request");
  ASSERT_TRUE(runUntil([&] { return busyReady.size() == 1; }));
  EXPECT_FALSE(busy[1]->peerEnded());

  ASSERT_TRUE(watchBusy(1, a.conn(), false));
  a.send("more");
  ASSERT_TRUE(park(2, witness.conn()));
  witness.send("x");
  ASSERT_TRUE(runUntilWoken(2));
  EXPECT_EQ(busyReady.size(), 1u) << "reported after the watch was turned off";

  // Readiness came while not watched: told at once when the watch starts again.
  ASSERT_TRUE(watchBusy(1, a.conn(), true));
  EXPECT_EQ(busyReady.size(), 2u) << "readiness that came while not watched was lost";
  // A hang-up after input that was already seen is reported too.
  a.hangUp();
  EXPECT_TRUE(runUntil([&] { return busyReady.size() == 3; }));
  EXPECT_FALSE(wasWoken(1)) << "a busy connection is never handed back";
  EXPECT_EQ(busyReady, (std::vector<int>{1, 1, 1}));
  EXPECT_TRUE(busy[1]->peerEnded()) << "a busy connection must read to the end before it parks";
}

// Readiness a busy connection was told of and did not act on (the next request came while its
// answer was still being made) must wake it when it parks: its edge has passed.
TEST_F(IdleSetTest, ReadinessToldWhileBusyAndNotActedOnWakesTheConnectionWhenItParks) {
  Pair a(ctx);
  goOnWatching = false;
  ASSERT_TRUE(watchBusy(1, a.conn(), true));
  a.send("next request");
  ASSERT_TRUE(runUntil([&] { return busyReady.size() == 1; }));
  ASSERT_TRUE(watchBusy(1, a.conn(), false));
  ASSERT_TRUE(park(1, a.conn()));
  EXPECT_TRUE(runUntilWoken(1));
}

// A connection that goes while its wait is queued (watched busy, or parked when the set closes)
// leaves the wait to free itself; the events that come later find nothing.
TEST_F(IdleSetTest, AConnectionGoneWithItsWaitQueuedIsNeverTouchedAgain) {
  Pair a(ctx), witness(ctx);
  ASSERT_TRUE(watchBusy(1, a.conn(), true));
  ASSERT_TRUE(watchBusy(1, a.conn(), false));
  busy.erase(1);
  ASSERT_EQ(destroyed, std::vector<int>{1});
  a.send("late");
  a.hangUp();
  ASSERT_TRUE(park(2, witness.conn()));
  witness.send("x");
  ASSERT_TRUE(runUntilWoken(2));
  EXPECT_TRUE(busyReady.empty());
  EXPECT_EQ(woken, std::vector<int>{2});
}

TEST_F(IdleSetTest, CloseAllDeletesWhatIsParkedAndParksNothingMore) {
  Pair a(ctx), b(ctx), c(ctx);
  ASSERT_TRUE(park(1, a.conn()));
  ASSERT_TRUE(park(2, b.conn()));
  ASSERT_TRUE(park(3, c.conn()));
  c.send("x");
  ASSERT_TRUE(runUntilWoken(3)); // busy when the loop shuts down

  set.closeAll();
  std::vector<int> gone = destroyed;
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<int>{1, 2}));
  EXPECT_FALSE(park(3, c.conn()));
  EXPECT_FALSE(park(4, a.conn()));
  EXPECT_FALSE(watchBusy(3, c.conn(), true));

  a.send("x");
  ctx.poll();
  EXPECT_EQ(woken, std::vector<int>{3});
  busy.clear(); // the busy one ends after the set closed
  EXPECT_EQ(destroyed.size(), 4u);
}

TEST_F(IdleSetTest, ASocketTheSetCannotWatchIsLeftToTheCaller) {
  std::FILE* file = std::tmpfile(); // epoll refuses regular files
  ASSERT_NE(file, nullptr);
  Socket closed(ctx);
  Socket regular(ctx);
  regular.assign(net::ip::tcp::v4(), ::dup(::fileno(file)));
  int id = 10;
  for (Socket* s : {&closed, &regular}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(park(id, *s));
    EXPECT_FALSE(watchBusy(id, *s, true));
    ++id;
  }
  std::fclose(file);
}

} // namespace
} // namespace routegate::http
