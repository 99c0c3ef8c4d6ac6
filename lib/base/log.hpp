#pragma once
// The process log on standard error: "YYYY/MM/DD HH:MM:SS message\n", local time, one write per
// line under a lock so that lines of concurrent tasks never interleave.
#include <string>
#include <string_view>

namespace routegate {

void logLine(std::string_view message);
// The line as written for `message` at the local time `t` (exposed for tests).
std::string formatLogLine(long long unixSeconds, std::string_view message);

} // namespace routegate
