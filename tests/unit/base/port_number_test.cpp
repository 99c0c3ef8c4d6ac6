/*
 * Runs parsePortNumber() over a table of texts and compares the kind, the value and ok() for each.
 */
#include "lib/base/port_number.hpp"

#include <gtest/gtest.h>

#include <string>

namespace routegate {
namespace {

TEST(PortNumber, DecimalUpTo65535AndNothingElse) {
  using Kind = PortNumber::Kind;
  // Leading zeros are accepted, as in "08080". Five digits above 65535 are outOfRange, but the six
  // of "100000" are notNumeric; the value is 0 in both cases.
  struct Case {
    std::string text;
    Kind kind;
    std::uint16_t value;
  } cases[] = {
      {"0", Kind::number, 0},
      {"80", Kind::number, 80},
      {"08080", Kind::number, 8080},
      {"65535", Kind::number, 65535},
      {"65536", Kind::outOfRange, 0},
      {"99999", Kind::outOfRange, 0}, // Boost.URL would wrap it to 34463
      {"100000", Kind::notNumeric, 0},
      {"", Kind::notNumeric, 0},
      {"http", Kind::notNumeric, 0},
      {"80a", Kind::notNumeric, 0},
      {"-1", Kind::notNumeric, 0},
      {"+80", Kind::notNumeric, 0},
      {" 80", Kind::notNumeric, 0},
  };
  for (const auto& c : cases) {
    // Adds the input text to the message of a check that fails below.
    SCOPED_TRACE(c.text);
    PortNumber p = parsePortNumber(c.text);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.value, c.value);
    EXPECT_EQ(p.ok(), c.kind == Kind::number);
  }
}

} // namespace
} // namespace routegate
