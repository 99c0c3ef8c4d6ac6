#pragma once
// What a request's header fields may hold on the way out, for HTTP/1.1 and HTTP/2 alike.
#include <string_view>

namespace routegate::client {

// Causes, followed by the quoted field name.
inline constexpr std::string_view kInvalidFieldName = "invalid header field name ";
inline constexpr std::string_view kInvalidFieldValue = "invalid header field value for ";

// No control characters but tab: a value can neither end its line nor split the header block.
inline bool validFieldValue(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

} // namespace routegate::client
