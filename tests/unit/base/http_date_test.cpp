#include "lib/base/http_date.hpp"

#include "lib/base/loop_caches.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace routegate {
namespace {

TEST(HttpDate, FormatsImfFixdate) {
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(825552000), "Thu, 29 Feb 1996 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(946684799), "Fri, 31 Dec 1999 23:59:59 GMT");
  EXPECT_EQ(formatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  // Beyond four-digit years the instant is clamped.
  EXPECT_EQ(formatHttpDate(253402300800), "Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(formatHttpDate(-62167219201), "Sat, 01 Jan 0000 00:00:00 GMT");
}

TEST(HttpDate, ParsesTheThreeForms) {
  struct Case {
    const char* text;
    std::time_t t;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Thu, 29 Feb 1996 00:00:00 GMT", 825552000},
      // Two-digit years: 69..99 are 19xx, 00..68 are 20xx.
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      {"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},
      // A leap second lands on the next minute.
      {"Fri, 31 Dec 1999 23:59:60 GMT", 946684800},
      // The weekday name is checked for its form, not against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
  };
  for (const auto& c : cases) {
    auto t = parseHttpDate(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, c.t) << c.text;
  }
}

TEST(HttpDate, RejectsAnythingElse) {
  const char* cases[] = {
      "",
      "Sunday, 06 Nov 1994 08:49:37 GMT", // long day name in the fixdate form
      "Sun, 06-Nov-94 08:49:37 GMT",      // short day name in the RFC 850 form
      "Sun, 06 Nov 1994 08:49:37",        // no zone
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37 gmt",
      "sun, 06 nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      " Sun, 06 Nov 1994 08:49:37 GMT",
      "Sun,06 Nov 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 06 Foo 1994 08:49:37 GMT",
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 31 Nov 1994 08:49:37 GMT",
      "Sun, 29 Feb 1995 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:61 GMT",
      "Sun, 06 Nov 1994 08:49:3a GMT",
      "Sun, +6 Nov 1994 08:49:37 GMT",
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sunday, 06-Nov-94 08:49:37",
      "Sun Nov 6 08:49:37 1994", // asctime needs two places for the day
      "Sun Nov  6 08:49:37 1994 GMT",
      "Sun Nov  6 08:49:37 94",
      "Sunday Nov  6 08:49:37 1994",
  };
  for (const char* c : cases)
    EXPECT_FALSE(parseHttpDate(c).has_value()) << c;
}

TEST(HttpDate, FormatAndParseRoundTrip) {
  for (std::time_t t :
       {std::time_t{0}, std::time_t{784111777}, std::time_t{951782400}, std::time_t{4102444799}})
    EXPECT_EQ(parseHttpDate(formatHttpDate(t)), t);
}

TEST(HttpDate, CurrentDateIsNowOnAndOffALoop) {
  boost::asio::io_context ctx;
  for (bool onLoop : {false, true}) {
    std::optional<LoopCaches::Enter> enter;
    if (onLoop) enter.emplace(ctx);
    std::time_t before = std::time(nullptr);
    HttpDateText first = currentHttpDate();
    std::time_t after = std::time(nullptr);
    auto parsed = parseHttpDate(first.view());
    ASSERT_TRUE(parsed.has_value()) << first.view();
    // The coarse clock may lag by a tick: allow a second on each side.
    EXPECT_GE(*parsed, before - 1);
    EXPECT_LE(*parsed, after + 1);
  }
  // On the loop the text was made once and kept for the second.
  ASSERT_TRUE(boost::asio::has_service<DateCache>(ctx));
  EXPECT_NE(boost::asio::use_service<DateCache>(ctx).second, -1);
}

} // namespace
} // namespace routegate
