/*
 * Once a period, run has look turn each loop's CPU clock and answer counters into loads, as
 * differences from the last look. The rule compares them with the loads it remembers and gives at
 * most one move, which look leaves as an order with the loop that is to lose connections. With
 * fewer than two connections run rests until an accept, then takes new baselines so that the rest
 * is not measured as a period.
 */
#include "lib/http/loop_balancer.hpp"

#include "lib/http/loop_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace routegate::http {
namespace {

namespace net = boost::asio;

// -1 marks a failed reading, which look counts as a fully busy loop.
std::int64_t cpuNanoseconds(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return -1;
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

} // namespace

MoveOrder BalanceRule::decide(std::span<const LoopLoad> loads) {
  auto remember = [&] { previous_.assign(loads.begin(), loads.end()); };
  // Both counters run before the calm return below, so calm periods count towards a hold and
  // towards the age of a packing.
  if (packHold_ > 0) --packHold_;
  if (sincePack_ <= undoWithin && ++sincePack_ > undoWithin) nextPackHold_ = packHoldPeriods;
  if (calm_ > 0) {
    --calm_;
    remember();
    return {};
  }
  const bool comparable = previous_.size() == loads.size();
  // Not checked during the calm periods, which leaves the moved connections time to arrive before
  // the counts are compared.
  if (packedInto_ >= 0 && !holdsOnlyThePacked(loads)) packedInto_ = -1;
  if (int hot = fullLoop(loads); hot >= 0) {
    // Each full period closes a quarter of the gap. With packedRate_ 1000 and two periods at 600,
    // the average goes 1000, 900, 825: the first is kept, the second falls under 850 and the loop
    // may shed.
    if (hot == packedInto_) packedNow_ += (loads[hot].answerRate - packedNow_) / 4;
    if (hot == packedInto_ && packedNow_ >= keptPackAtLeast * packedRate_) {
      // Full, but as fast as the two loops were: the packing pays.
      remember();
      return {};
    }
    packedInto_ = -1;
    int coolest = 0;
    for (int i = 1; i < static_cast<int>(loads.size()); ++i)
      if (loads[i].busy < loads[coolest].busy) coolest = i;
    // Compared before remember() overwrites the earlier loads.
    bool steady = comparable && fullLoop(previous_) == hot;
    remember();
    if (!steady || coolest == hot || loads[coolest].busy > roomyAtMost) return {};
    calm_ = calmPeriods;
    // Successive undone packings hold for 150, 300, 600 periods and so on up to 4800. Setting
    // sincePack_ past undoWithin also keeps the check at the top from resetting that doubling.
    if (sincePack_ <= undoWithin) {
      packHold_ = nextPackHold_;
      nextPackHold_ = std::min(nextPackHold_ * 2, packHoldMost);
      sincePack_ = undoWithin + 1; // that packing did not last
    }
    previous_.clear();
    // Rounded down, so 5 connections shed 2; fullLoop asks for at least two, so the count is never
    // 0.
    return {hot, coolest, loads[hot].connections / 2};
  }
  auto [into, from] = packable(loads);
  bool steady = into >= 0 && comparable && packable(previous_) == std::pair{into, from} &&
                previous_[into].connections == loads[into].connections &&
                previous_[from].connections == loads[from].connections;
  // Over the two alike periods that decide it.
  const double rate = steady ? (loads[into].answerRate + loads[from].answerRate +
                                previous_[into].answerRate + previous_[from].answerRate) /
                                   2
                             : 0;
  // Only after steady and rate are worked out, as both read the previous loads. This also runs
  // while packing is on hold, so a steady pair can be packed as soon as the hold ends.
  remember();
  if (packHold_ > 0 || !steady) return {};
  calm_ = calmPeriods;
  sincePack_ = 0;
  // Without a measured rate there is nothing to hold the packed loop to, so it sheds like any
  // other once full.
  packedInto_ = rate > 0 ? into : -1;
  packedNow_ = rate;
  packedConnections_ = loads[into].connections + loads[from].connections;
  packedRate_ = rate;
  previous_.clear();
  return {from, into, loads[from].connections};
}

bool BalanceRule::holdsOnlyThePacked(std::span<const LoopLoad> loads) const {
  for (int i = 0; i < static_cast<int>(loads.size()); ++i)
    if (loads[i].connections != (i == packedInto_ ? packedConnections_ : 0)) return false;
  return true;
}

void BalanceRule::forget() { *this = BalanceRule(); }

int BalanceRule::fullLoop(std::span<const LoopLoad> loads) const {
  int hot = -1;
  for (int i = 0; i < static_cast<int>(loads.size()); ++i)
    if (loads[i].busy >= fullAtLeast && loads[i].connections >= 2 &&
        (hot < 0 || loads[i].busy > loads[hot].busy))
      hot = i;
  return hot;
}

// The last loop with connections joins the first one, when the two together are light.
std::pair<int, int> BalanceRule::packable(std::span<const LoopLoad> loads) const {
  // Connections of 2, 0 and 1 give the pair {0, 2}, which may be 1.5 busy together; with 4, 0 and
  // 1 the limit is 0.8.
  int first = -1;
  int last = -1;
  for (int i = 0; i < static_cast<int>(loads.size()); ++i) {
    if (loads[i].connections <= 0) continue;
    if (first < 0) first = i;
    last = i;
  }
  if (first < 0 || last == first) return {-1, -1};
  const bool few = loads[first].connections + loads[last].connections <= fewConnections;
  if (loads[first].busy + loads[last].busy > (few ? packAtMost : packManyAtMost)) return {-1, -1};
  return {first, last};
}

// loops_ is declared first, so the other vectors can take their size from it after the argument
// was moved from.
LoopBalancer::LoopBalancer(std::vector<Loop> loops, std::chrono::milliseconds period)
    : loops_(std::move(loops)), lastCpu_(loops_.size()), lastAnswers_(loops_.size()),
      loads_(loops_.size()), period_(period) {
  for (const Loop& loop : loops_)
    states_.push_back(&LoopState::of(*loop.context));
  baseline();
}

void LoopBalancer::baseline() {
  lastLook_ = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    lastCpu_[i] = cpuNanoseconds(loops_[i].clock);
    lastAnswers_[i] = states_[i]->inlineAnswers() + states_[i]->coroutineAnswers();
  }
}

Task<void> LoopBalancer::run() {
  auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor);
  net::steady_timer wake(executor);
  for (;;) {
    timer.expires_after(period_);
    auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    if (look()) continue;
    rule_.forget();
    // This expiry is never reached; connectionAccepted ends the wait through wake_, which is set
    // only while this rest lasts.
    wake.expires_at(net::steady_timer::time_point::max());
    wake_ = &wake;
    co_await wake.async_wait(net::as_tuple(net::use_awaitable)); // cancelled by an accept
    wake_ = nullptr;
    baseline();
  }
}

bool LoopBalancer::look() {
  auto now = std::chrono::steady_clock::now();
  double wall = std::chrono::duration<double, std::nano>(now - lastLook_).count();
  lastLook_ = now;
  int total = 0;
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    std::uint64_t answers = states_[i]->inlineAnswers() + states_[i]->coroutineAnswers();
    loads_[i].answerRate =
        wall > 0 ? static_cast<double>(answers - lastAnswers_[i]) * 1e9 / wall : 0;
    lastAnswers_[i] = answers;
    std::int64_t cpu = cpuNanoseconds(loops_[i].clock);
    // 50 ms of CPU time in a 250 ms period is 0.2 busy. A failed reading spoils two periods, its
    // own and the next, which has nothing to subtract from.
    loads_[i].busy = cpu >= 0 && lastCpu_[i] >= 0 && wall > 0
                         ? static_cast<double>(cpu - lastCpu_[i]) / wall
                         : 1.0; // unmeasured: never a place to move to
    lastCpu_[i] = cpu;
    loads_[i].connections = states_[i]->connections();
    total += loads_[i].connections;
    // An order lives one period: the connections it names may never pause again.
    states_[i]->orderMove(nullptr, 0);
  }
  // Comes after the loop above, so old orders are withdrawn even when the balancer goes to rest.
  if (total < 2) return false;
  if (MoveOrder order = rule_.decide(loads_))
    states_[order.from]->orderMove(states_[order.to], order.count);
  return true;
}

} // namespace routegate::http
