#include "lib/base/log.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace routegate {

namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

} // namespace

std::string formatLogLine(long long unixSeconds, std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<std::size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  std::string line = formatLogLine(static_cast<long long>(std::time(nullptr)), message);
  // One line per write under the lock keeps concurrent lines whole; the loop only matters when
  // stderr is a pipe that accepts part of a long line.
  std::lock_guard<std::mutex> lock(logMutex());
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

} // namespace routegate
