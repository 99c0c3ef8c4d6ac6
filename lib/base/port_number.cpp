/*
 * Reads a decimal port digit by digit; the five-character limit keeps the sum at 99999 or less, so
 * it cannot overflow.
 */
#include "lib/base/port_number.hpp"

namespace routegate {

PortNumber parsePortNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return {};
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {};
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return {PortNumber::Kind::outOfRange, 0};
  return {PortNumber::Kind::number, static_cast<std::uint16_t>(v)};
}

} // namespace routegate
