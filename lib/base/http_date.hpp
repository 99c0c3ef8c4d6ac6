#pragma once
// HTTP-date (IMF-fixdate, RFC 850 and asctime forms), always GMT.
#include <boost/asio/execution_context.hpp>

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

// The text of the current second, one of an event loop's caches (loop_caches.hpp).
struct DateCache final : boost::asio::execution_context::service {
  static inline boost::asio::execution_context::id id;
  explicit DateCache(boost::asio::execution_context& ctx) : service(ctx) {}

  std::time_t second = -1;
  HttpDateText text{};

private:
  void shutdown() override {}
};

} // namespace routegate
