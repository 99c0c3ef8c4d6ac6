/*
 * Tests formatLogLine() in a fixed time zone, and logLine() by pointing stderr at a temporary file
 * while several threads write to it. The fixture swaps TZ for each of its tests and puts it back
 * afterwards.
 */
#include "lib/base/log.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace routegate {
namespace {

class LogLineTest : public ::testing::Test {
protected:
  // A zone two hours east of UTC, spelled as a POSIX rule so that no zone database is needed.
  void SetUp() override {
    // Copied into a string before setenv(), which may invalidate the pointer getenv() returned.
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // A POSIX rule gives what is added to local time to reach UTC, so -2 means two hours ahead.
    setenv("TZ", "XYZ-2", 1);
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one differ, hence the optional.
    if (savedTz_)
      setenv("TZ", savedTz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> savedTz_;
};

TEST_F(LogLineTest, FormatsLocalStampAndEndsWithOneLineFeed) {
  constexpr long long march7 = 1741331103; // 2025-03-07 07:05:03 UTC, 09:05:03 in XYZ-2
  struct Case {
    long long t;
    std::string message;
    std::string line;
  };
  // A line feed is added only when the message does not end with one: "" gains one, while "\n\n"
  // keeps its two.
  const Case cases[] = {
      {march7, "Listening on :8080", "2025/03/07 09:05:03 Listening on :8080\n"},
      {march7, "already ended\n", "2025/03/07 09:05:03 already ended\n"},
      {march7, "two\nlines", "2025/03/07 09:05:03 two\nlines\n"},
      {march7, "", "2025/03/07 09:05:03 \n"},
      {march7, "\n\n", "2025/03/07 09:05:03 \n\n"},
      {0, "epoch", "1970/01/01 02:00:00 epoch\n"},
      {946677599, "x", "1999/12/31 23:59:59 x\n"}, // 21:59:59 UTC
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatLogLine(c.t, c.message), c.line) << c.message;
}

// Every line lands whole even when many threads log long lines at once.
TEST(LogLine, ConcurrentLinesNeverInterleave) {
  char path[] = "/tmp/routegate-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The file lives on through its descriptor and vanishes with the last one, even if an assertion
  // returns early.
  unlink(path);
  int savedStderr = dup(STDERR_FILENO);
  ASSERT_GE(savedStderr, 0);
  ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);

  constexpr int threads = 8, perThread = 100;
  const std::string filler(3000, 'x');
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i)
        logLine("t" + std::to_string(t) + " i" + std::to_string(i) + " " + filler);
    });
  for (auto& th : pool)
    th.join();

  // Restored before the checks, so later output to stderr no longer lands in the file being read.
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  std::string text;
  char buf[65536];
  // Descriptors made by dup2() share one file offset, which the logging has left at the end.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  close(fd);

  // "YYYY/MM/DD HH:MM:SS tN iM xxx...x", each line whole.
  auto stampShaped = [](const std::string& line) {
    const std::string shape = "0000/00/00 00:00:00 ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
      if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                          : line[i] != shape[i])
        return false;
    return true;
  };
  std::set<std::string> seen;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(stampShaped(line)) << line.substr(0, 80);
    // The stamp fills positions 0 to 19. In "t3 i42 xxx" the tag starts at 20, and searching from
    // 23 skips the space at 22 and finds the one at 26, so the tag is the 6 characters from 20.
    // This needs one-digit thread numbers.
    std::size_t tag = line.find(' ', 23);
    ASSERT_NE(tag, std::string::npos);
    ASSERT_EQ(line.substr(tag + 1), filler) << line.substr(0, 80);
    seen.insert(line.substr(20, tag - 20));
  }
  // Tags are distinct, so a lost line leaves the set below 8 * 100 = 800.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * perThread));
}

} // namespace
} // namespace routegate
