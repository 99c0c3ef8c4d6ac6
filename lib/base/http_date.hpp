#pragma once
// HTTP-date (IMF-fixdate, RFC 850 and asctime forms), always GMT.
#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace routegate {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string formatHttpDate(std::time_t t);
// The same text in a fixed array, for a caller that copies it on: no allocation.
struct HttpDateText {
  std::array<char, 29> chars;
  std::string_view view() const { return {chars.data(), chars.size()}; }
};
HttpDateText formatHttpDateText(std::time_t t);
// Any of the three forms; nullopt when the text does not parse.
std::optional<std::time_t> parseHttpDate(std::string_view s);
// The current time as an IMF-fixdate; on an event loop, formatted at most once per second.
HttpDateText currentHttpDate();

} // namespace routegate
