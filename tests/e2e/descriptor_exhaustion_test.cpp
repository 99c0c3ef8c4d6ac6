// Running out of descriptors is a passing state: the service logs the failed accepts, backs
// off, keeps serving what it holds, and accepts again once descriptors are free. The limit is
// lowered from outside on the running service, as an operator's `prlimit --nofile` would, so
// that this runs in the sanitizer build too.
#include "tests/support/fixture.hpp"
#include "tests/support/service.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cctype>
#include <memory>
#include <sstream>
#include <thread>

namespace routegate::test {
namespace {

using namespace std::chrono_literals;

// "2025/03/07 09:05:03 " in front of every log line.
bool hasStamp(std::string_view line) {
  constexpr std::string_view shape = "9999/99/99 99:99:99 ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
      return false;
  return true;
}

// Checks the lines after the start line: each a failed accept for want of descriptors, with
// pauses that start at 5ms and double while failures follow each other. Returns the pauses.
std::vector<std::string> backOffPauses(const std::string& log) {
  const std::vector<std::string> series = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                           "160ms", "320ms", "640ms", "1s"};
  constexpr std::string_view lead = "http: Accept error: ";
  constexpr std::string_view tail = "; retrying in ";
  std::vector<std::string> pauses;
  std::istringstream in(log);
  std::string line;
  std::getline(in, line); // the start line
  std::size_t expected = 0;
  while (std::getline(in, line)) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(hasStamp(line));
    std::string_view message =
        std::string_view(line).substr(std::min<std::size_t>(20, line.size()));
    std::size_t at = message.find(tail);
    if (message.substr(0, lead.size()) != lead || at == std::string_view::npos) {
      ADD_FAILURE() << "not an accept back-off line";
      continue;
    }
    EXPECT_NE(message.substr(lead.size(), at - lead.size()).find("Too many open files"),
              std::string_view::npos);
    std::string pause(message.substr(at + tail.size()));
    // A new run of failures (after an accept that worked) starts at 5ms again.
    if (pause == "5ms") expected = 0;
    EXPECT_EQ(pause, series[std::min(expected, series.size() - 1)]);
    ++expected;
    pauses.push_back(pause);
  }
  return pauses;
}

TEST(DescriptorExhaustion, AcceptBacksOffAndServingResumes) {
  Service s;
  const int pid = s.pid();
  // One request first, on the first event loop only: the others have served nothing when the
  // descriptors run out. In the sanitizer build it also fills UBSan's cache of checked dynamic
  // types: a miss there needs a pipe, and with no descriptor left the check fails and ends the
  // process, whatever the service does.
  {
    auto r = exchange(s.port(), getHealth);
    ASSERT_TRUE(r);
  }
  const int used = settledDescriptors(pid);
  ASSERT_GT(used, 0);
  rlimit saved{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(used + 3);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

  // More connections than descriptors: the rest wait in the backlog while accepting fails.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(clients.back()->send(getHealth)) << "connection " << i;
  }
  // A few failures in a row, each pause double the one before.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (s.running() && s.stderrText().find("retrying in 40ms\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(s.running()) << "the service ended; stderr:\n" << s.stderrText();
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0);

  // Every connection that waited is served once descriptors are free again.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto r = clients[i]->readReply();
    ASSERT_TRUE(r) << "connection " << i << "; stderr:\n" << s.stderrText();
    EXPECT_EQ(maskDate(r->raw), healthAnswer) << "connection " << i;
  }
  const std::string log = s.stderrText();
  auto pauses = backOffPauses(log);
  ASSERT_GE(pauses.size(), 4u) << log;
  EXPECT_EQ(pauses.front(), "5ms") << log;
  clients.clear();

  // New connections, on every event loop, are served as before.
  const int loops = eventLoops(pid);
  for (int i = 0; i < 2 * loops + 2; ++i) {
    auto r = exchange(s.port(), getHealth);
    ASSERT_TRUE(r) << "new connection " << i;
    EXPECT_EQ(maskDate(r->raw), healthAnswer) << "new connection " << i;
  }
  // Serving made no descriptor of its own on demand: all of them existed before the limit fell.
  EXPECT_LE(waitForDescriptorsAtMost(pid, used, 5s), used);
  EXPECT_TRUE(s.running());
  EXPECT_EQ(s.stderrText(), log) << "more was logged after serving resumed";
}

} // namespace
} // namespace routegate::test
