#pragma once
// A TCP port written in decimal, as URLs, proxy settings and the listen setting carry it.
#include <cstdint>
#include <string_view>

namespace routegate {

struct PortNumber {
  enum class Kind {
    number,     // `value` holds it (0 to 65535)
    outOfRange, // one to five digits, above 65535
    notNumeric, // empty, a non-digit, or more than five characters (a service name, perhaps)
  };
  Kind kind = Kind::notNumeric;
  std::uint16_t value = 0;

  bool ok() const { return kind == Kind::number; }
};

PortNumber parsePortNumber(std::string_view text);

} // namespace routegate
