/*
 * Writes Unix times as 29-byte HTTP date text and reads three date forms back into Unix times.
 * Formatting goes through formatInto, which fills a caller's buffer at fixed offsets. Parsing
 * tries one form after another, each with a Reader of its own, and toTime checks the ranges before
 * converting. On an event loop, currentHttpDate keeps the last text in the loop's DateCache and
 * formats again only when the second has changed.
 */
#include "lib/base/http_date.hpp"

#include "lib/base/loop_caches.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <time.h>

namespace routegate {

namespace {

// Sunday comes first because formatInto indexes this table with weekday::c_encoding(), where
// Sunday is 0.
constexpr std::array<std::string_view, 7> shortDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::size_t imfFixdateLength = 29; // "Sun, 06 Nov 1994 08:49:37 GMT"

// Two digits with a leading zero, so 7 gives "07"; `v` must lie in 0..99, or the bytes written are
// not digits.
void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Calendar arithmetic rather than gmtime_r, which takes the time-zone lock on every call.
void formatInto(char* out, std::time_t t) {
  using namespace std::chrono;
  // The format has room for four digits: instants outside years 0..9999 are clamped.
  constexpr std::time_t first = -62167219200; // 0000-01-01T00:00:00Z
  constexpr std::time_t last = 253402300799;  // 9999-12-31T23:59:59Z
  t = std::clamp(t, first, last);
  const sys_seconds tp{seconds{t}};
  // floor rounds towards the past, which matters before 1970: for t = -1 the day is 1969-12-31 and
  // the rest 23:59:59, where truncation would give 1970-01-01 and a negative rest.
  const sys_days day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{tp - day};
  std::memcpy(out, shortDays[weekday{day}.c_encoding()].data(), 3);
  out[3] = ',';
  out[4] = ' ';
  put2(out + 5, static_cast<int>(static_cast<unsigned>(ymd.day())));
  out[7] = ' ';
  std::memcpy(out + 8, months[static_cast<unsigned>(ymd.month()) - 1].data(), 3);
  out[11] = ' ';
  // 1994 is written as 19 and 94; the clamp above keeps both halves within two digits.
  const int year = static_cast<int>(ymd.year());
  put2(out + 12, year / 100);
  put2(out + 14, year % 100);
  out[16] = ' ';
  put2(out + 17, static_cast<int>(hms.hours().count()));
  out[19] = ':';
  put2(out + 20, static_cast<int>(hms.minutes().count()));
  out[22] = ':';
  put2(out + 23, static_cast<int>(hms.seconds().count()));
  std::memcpy(out + 25, " GMT", 4);
}

// A strict left-to-right reader: every piece must be exactly where the form puts it.
class Reader {
public:
  explicit Reader(std::string_view s) : s_(s) {}

  // A mismatch leaves the position where it was, so oneOf and parseAsctime can try something else
  // at the same place. The position advances only over matched bytes and thus never passes the
  // end, where substr would throw.
  bool literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // Exactly `digits` ASCII digits.
  bool number(int digits, int& out) {
    if (s_.size() - pos_ < static_cast<std::size_t>(digits)) return false;
    int v = 0;
    for (int i = 0; i < digits; ++i) {
      char c = s_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(digits);
    out = v;
    return true;
  }
  // The first name that matches wins; no name in a table is a prefix of another, so their order
  // affects only the index.
  template <std::size_t N> bool oneOf(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool atEnd() const { return pos_ == s_.size(); }

private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` counts from 0 and indexes monthDays before any check, so it must come from oneOf over
// `months`. Negative values need no test, as Reader::number yields none.
std::optional<std::time_t> toTime(int year, int month, int day, int hour, int minute, int second) {
  static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February 2000 gets 28 + 1 = 29 days, February 1900 only 28.
  int maxDay = monthDays[month] + (month == 1 && isLeap(year) ? 1 : 0);
  // Second 60 is a leap second in the date grammar; it lands on the next minute.
  if (day < 1 || day > maxDay || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, whatever the local zone, and carries second 60 over: 23:59:60
  // becomes 00:00:00 of the next day.
  return timegm(&tm);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::time_t> parseImfFixdate(std::string_view s) {
  Reader r(s);
  // Left unset here: the && chain below reaches toTime only after each of them has been read.
  int wday, day, month, year, hour, minute, second;
  if (r.oneOf(shortDays, wday) && r.literal(", ") && r.number(2, day) && r.literal(" ") &&
      r.oneOf(months, month) && r.literal(" ") && r.number(4, year) && r.literal(" ") &&
      r.number(2, hour) && r.literal(":") && r.number(2, minute) && r.literal(":") &&
      r.number(2, second) && r.literal(" GMT") && r.atEnd())
    return toTime(year, month, day, hour, minute, second);
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years 69..99 are 19xx, 00..68 are 20xx.
std::optional<std::time_t> parseRfc850(std::string_view s) {
  Reader r(s);
  int wday, day, month, year, hour, minute, second;
  if (r.oneOf(longDays, wday) && r.literal(", ") && r.number(2, day) && r.literal("-") &&
      r.oneOf(months, month) && r.literal("-") && r.number(2, year) && r.literal(" ") &&
      r.number(2, hour) && r.literal(":") && r.number(2, minute) && r.literal(":") &&
      r.number(2, second) && r.literal(" GMT") && r.atEnd())
    return toTime(year + (year >= 69 ? 1900 : 2000), month, day, hour, minute, second);
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994": the day is two digits or a space and one digit.
std::optional<std::time_t> parseAsctime(std::string_view s) {
  Reader r(s);
  int wday, day, month, year, hour, minute, second;
  if (!(r.oneOf(shortDays, wday) && r.literal(" ") && r.oneOf(months, month) && r.literal(" ")))
    return std::nullopt;
  // After "Nov ", another space is padding and one digit follows, as in "Nov  6"; otherwise two
  // digits are required, as in "Nov 16".
  if (!(r.literal(" ") ? r.number(1, day) : r.number(2, day))) return std::nullopt;
  if (r.literal(" ") && r.number(2, hour) && r.literal(":") && r.number(2, minute) &&
      r.literal(":") && r.number(2, second) && r.literal(" ") && r.number(4, year) && r.atEnd())
    return toTime(year, month, day, hour, minute, second);
  return std::nullopt;
}

} // namespace

std::string formatHttpDate(std::time_t t) {
  std::string out(imfFixdateLength, '\0');
  formatInto(out.data(), t);
  return out;
}

HttpDateText formatHttpDateText(std::time_t t) {
  HttpDateText out;
  // formatInto writes exactly this many bytes with no bounds check and no terminator.
  static_assert(sizeof out.chars == imfFixdateLength);
  formatInto(out.chars.data(), t);
  return out;
}

std::optional<std::time_t> parseHttpDate(std::string_view s) {
  // The weekday is not checked against the date: it carries no information of its own.
  if (auto t = parseImfFixdate(s)) return t;
  // The forms part right after the weekday ("Sun, ", "Sunday, ", "Sun "), so a text fits at most
  // one of them.
  if (auto t = parseRfc850(s)) return t;
  return parseAsctime(s);
}

HttpDateText currentHttpDate() {
  timespec now{};
  // The coarse clock may lag by a kernel tick, which is little for a text in whole seconds, and is
  // cheaper to read.
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  DateCache* cache = LoopCaches::find<DateCache>();
  if (!cache) return formatHttpDateText(now.tv_sec);
  // Tests for a difference, not for a later time, so a clock set back also renews the text.
  if (now.tv_sec != cache->second) {
    formatInto(cache->text.chars.data(), now.tv_sec);
    cache->second = now.tv_sec;
  }
  return cache->text;
}

} // namespace routegate
