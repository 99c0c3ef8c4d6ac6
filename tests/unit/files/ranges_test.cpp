/*
 * Runs parseRange over a table of header values and content sizes, comparing both the status and
 * the ranges of each row, then checks the Content-Range text and the total length of ByteRange
 * lists. Rows share no state, and a mismatch prints the header value, so one failing row does not
 * hide those after it.
 */
#include "lib/files/ranges.hpp"

#include <gtest/gtest.h>

namespace routegate::files {
namespace {

struct RangeCase {
  std::string_view value;
  std::uint64_t size;
  RangeStatus status;
  std::vector<ByteRange> ranges;
};

TEST(ParseRange, Table) {
  const RangeStatus ok = RangeStatus::ok, bad = RangeStatus::invalid, none = RangeStatus::noOverlap;
  // A ByteRange is a start and a length, not a last position: "950-5000" of 1000 bytes is cut at
  // byte 999 and gives {950, 50}. One range that overlaps is enough for ok, and those beyond the
  // end are dropped, as in "1000-,0-0".
  const RangeCase cases[] = {
      {"bytes=0-99", 1000, ok, {{0, 100}}},
      {"bytes=-100", 1000, ok, {{900, 100}}},
      {"bytes=-5000", 1000, ok, {{0, 1000}}},
      {"bytes=900-", 1000, ok, {{900, 100}}},
      {"bytes=950-5000", 1000, ok, {{950, 50}}},
      {"bytes=999-999", 1000, ok, {{999, 1}}},
      {"bytes=0-1,10-19", 1000, ok, {{0, 2}, {10, 10}}},
      {"bytes=10-19,0-1", 1000, ok, {{10, 10}, {0, 2}}},       // request order, not sorted
      {"bytes=0-999,0-999", 1000, ok, {{0, 1000}, {0, 1000}}}, // overlaps not merged
      {"bytes= 1 - 2 ,\t, 5-5 \r\n", 10, ok, {{1, 2}, {5, 1}}},
      {"bytes=+1-+2", 10, ok, {{1, 2}}},
      {"bytes=-+3", 10, ok, {{7, 3}}},
      {"bytes=", 10, ok, {}},
      {"bytes=,,", 10, ok, {}},
      {"bytes=1000-", 1000, none, {}},
      {"bytes=1000-abc", 1000, none, {}}, // beyond the end: its last is not looked at
      {"bytes=1000-,2000-3000", 1000, none, {}},
      {"bytes=1000-,0-0", 1000, ok, {{0, 1}}},
      {"bytes=-0", 1000, none, {}},
      {"bytes=1000-", 0, ok, {}},
      {"bytes=-5", 0, ok, {}},
      {"bytes=9223372036854775807-", 1000, none, {}},
      {"items=0-1", 1000, bad, {}},
      {"Bytes=0-1", 1000, bad, {}},
      {"bytes=5-2", 1000, bad, {}},
      {"bytes=abc", 1000, bad, {}},
      {"bytes=a-1", 1000, bad, {}},
      {"bytes=1-b", 1000, bad, {}},
      {"bytes=-", 1000, bad, {}},
      {"bytes=--5", 1000, bad, {}},
      {"bytes=1--5", 1000, bad, {}},
      {"bytes=+-1", 1000, bad, {}},
      {"bytes=0-1,x", 1000, bad, {}},
      {"bytes=1 2-3", 1000, bad, {}},
      {"bytes=9223372036854775808-", 1000, bad, {}}, // beyond 63 bits
      {"bytes=0-9223372036854775808", 1000, bad, {}},
      {"bytes=-99999999999999999999", 1000, bad, {}},
  };
  for (const auto& c : cases) {
    RangeSpec got = parseRange(c.value, c.size);
    EXPECT_EQ(got.status, c.status) << c.value;
    EXPECT_EQ(got.ranges, c.ranges) << c.value;
  }
}

TEST(ParseRange, ContentRangeAndTotal) {
  EXPECT_EQ((ByteRange{900, 100}).contentRange(1000), "bytes 900-999/1000");
  EXPECT_EQ(totalLength({{0, 1000}, {0, 1000}}), 2000u);
  // Plain 64-bit addition would wrap round to 4 here.
  EXPECT_EQ(totalLength({{0, ~0ull}, {0, 5}}), ~0ull); // saturates
}

} // namespace
} // namespace routegate::files
