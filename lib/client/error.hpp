#pragma once
// A failed exchange: the operation, the URL it concerned and the cause, put together as
// "%s %q: %s" by message().
#include <string>
#include <string_view>

namespace routegate::client {

// Appended to the cause when the client's time limit had passed by the time of the failure.
inline constexpr std::string_view kTimeoutNote = "(client time limit exceeded while awaiting headers)";

struct Error {
  std::string op;    // "parse", or the method with only its first letter upper case ("Post")
  std::string url;   // with any password shown as "***"
  std::string cause;
  bool timeout = false;

  std::string message() const;
};

// "POST" -> "Post".
std::string methodOp(std::string_view method);

} // namespace routegate::client
