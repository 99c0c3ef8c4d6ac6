#pragma once
// Where a server's connections live. They go to the event loops in turn as they are accepted;
// then, a few times a second, the loops' busy time decides whether some of them move.
// - Light loops are packed together. A loop with little to do sleeps between requests, and on a
//   virtual machine a sleep and a wake-up cost more than a small request itself: two light
//   connections are served for less CPU and sooner by one loop than by two.
// - A full loop sheds half of its connections to one with room.
// A connection moves only between two of its requests, when it holds nothing but its socket.
#include "lib/base/task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <ctime>
#include <span>
#include <utility>
#include <vector>

namespace routegate::http {

class LoopState;

// What one loop did over the last period.
struct LoopLoad {
  double busy = 0; // share of the period its thread was on a CPU
  int connections = 0;
  double answerRate = 0; // answers begun per second; 0 when not measured
};

// "Move `count` of loop `from`'s connections to loop `to`."
struct MoveOrder {
  int from = -1;
  int to = -1;
  int count = 0;
  explicit operator bool() const { return count > 0; }
};

// The rule, apart from clocks and loops. One decision per period.
class BalanceRule {
public:
  // Together at most this busy, two loops are packed into the first of them. With a few
  // connections the sleeps saved leave the packed loop well below the sum: two relayed exchanges
  // at a time took 0.48 + 0.48 of a core on two loops and 0.67 on one, 0.58 + 0.58 and 0.96
  // once each cost less; a packing that leaves them slower is undone (below). Loops with more
  // connections seldom sleep, so their sum is what the packed loop will carry: it must stay
  // clear of `fullAtLeast`, or the packing is shed again at once.
  static constexpr double packAtMost = 1.5;
  static constexpr int fewConnections = 4;
  static constexpr double packManyAtMost = 0.8;
  // A loop at least this busy, with two connections or more, sheds half of them to the least
  // busy loop, when that one is at most `roomyAtMost` busy.
  static constexpr double fullAtLeast = 0.9;
  static constexpr double roomyAtMost = 0.5;
  // A packed loop that is full keeps the connections it was given, and nothing else, as long as
  // it answers them at least as fast as the two loops did: closed-loop clients, each waiting for
  // its answer, then gain nothing from a second loop but its sleeps (two relayed exchanges at a
  // time: 15,500 a second for 1.16 cores on two loops, 17,400 for 0.96 on one). "As fast": its
  // rate smoothed over a few periods, with room for their noise.
  static constexpr double keptPackAtLeast = 0.85;
  // Periods without a decision after a move, so that the next one sees its effect.
  static constexpr int calmPeriods = 2;
  // Shedding within this many periods of packing undoes it: then packing waits this long,
  // doubled each time up to the most, since load that fills one loop but not two would otherwise
  // be packed and shed over and over. A packing that lasts starts the doubling afresh.
  static constexpr int undoWithin = 25;
  static constexpr int packHoldPeriods = 150;
  static constexpr int packHoldMost = 4800;

  MoveOrder decide(std::span<const LoopLoad> loads);
  // The clients whose load was measured are gone (fewer than two connections in all): what was
  // learnt of their load, a hold on packing among it, does not apply to the next ones.
  void forget();

private:
  // The pair to pack, or {-1, -1}.
  std::pair<int, int> packable(std::span<const LoopLoad> loads) const;

  // The loop to shed, or -1.
  int fullLoop(std::span<const LoopLoad> loads) const;
  // The connections are where the packing under way put them, and no others.
  bool holdsOnlyThePacked(std::span<const LoopLoad> loads) const;

  int calm_ = 0;
  int packHold_ = 0;
  int nextPackHold_ = packHoldPeriods;
  int sincePack_ = undoWithin + 1;
  // The packing under way: the loop packed into, what it was given and the rate the two loops
  // answered at; cleared when other connections come or go.
  int packedInto_ = -1;
  int packedConnections_ = 0;
  double packedRate_ = 0;
  double packedNow_ = 0; // the packed loop's rate since, smoothed over a few periods
  // A move waits for two periods alike: the same loops, the same connections. Connections that
  // are still arriving (a client opening many at once) say little about the load they bring.
  std::vector<LoopLoad> previous_;
};

// Measures the loops and hands out the rule's orders. Made by the server once its loop threads
// run; runs on the first loop.
class LoopBalancer {
public:
  struct Loop {
    boost::asio::io_context* context;
    clockid_t clock; // the CPU time of the loop's thread
  };
  LoopBalancer(std::vector<Loop> loops, std::chrono::milliseconds period);

  // Until its loop stops. With fewer than two connections in all it rests, without a timer,
  // until the next accept.
  Task<void> run();
  // On the first loop, for each connection accepted.
  void connectionAccepted() {
    if (wake_) wake_->cancel();
  }

private:
  // False when there is nothing to balance.
  bool look();
  void baseline();

  std::vector<Loop> loops_;
  std::vector<LoopState*> states_;
  std::vector<std::int64_t> lastCpu_;
  std::vector<std::uint64_t> lastAnswers_;
  std::chrono::steady_clock::time_point lastLook_;
  std::vector<LoopLoad> loads_;
  std::chrono::milliseconds period_;
  BalanceRule rule_;
  boost::asio::steady_timer* wake_ = nullptr; // while resting
};

} // namespace routegate::http
