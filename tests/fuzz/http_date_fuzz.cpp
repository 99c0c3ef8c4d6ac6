// libFuzzer target for HTTP-dates. Parsing any text either fails or gives an instant whose
// IMF-fixdate reads back as the same instant, and the three forms of one instant parse alike.
// The input is the text to parse; its first eight bytes are also taken as an instant to format.
#include "fuzz_check.hpp"
#include "lib/base/http_date.hpp"

#include <cstring>
#include <string>

namespace routegate::fuzz {
namespace {

constexpr std::time_t firstFormatted = -62167219200; // 0000-01-01T00:00:00Z
constexpr std::time_t lastFormatted = 253402300799;  // 9999-12-31T23:59:59Z

// The other two forms of an IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT".
std::string asctimeOf(std::string_view imf) {
  std::string day(imf.substr(5, 2));
  if (day[0] == '0') day[0] = ' ';
  return std::string(imf.substr(0, 3)) + " " + std::string(imf.substr(8, 3)) + " " + day + " " +
         std::string(imf.substr(17, 8)) + " " + std::string(imf.substr(12, 4));
}

std::string rfc850Of(std::string_view imf) {
  static constexpr std::string_view longDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
  static constexpr std::string_view shortDays = "SunMonTueWedThuFriSat";
  std::string_view wday = longDays[shortDays.find(imf.substr(0, 3)) / 3];
  return std::string(wday) + ", " + std::string(imf.substr(5, 2)) + "-" +
         std::string(imf.substr(8, 3)) + "-" + std::string(imf.substr(14, 2)) + " " +
         std::string(imf.substr(17, 8)) + " GMT";
}

void checkFormatted(std::time_t t) {
  std::string text = formatHttpDate(t);
  FUZZ_CHECK(text.size() == 29);
  FUZZ_CHECK(formatHttpDateText(t).view() == text);
  std::time_t shown = t < firstFormatted ? firstFormatted : t > lastFormatted ? lastFormatted : t;
  FUZZ_CHECK(parseHttpDate(text) == shown);
  FUZZ_CHECK(parseHttpDate(asctimeOf(text)) == shown);
  int year = std::stoi(text.substr(12, 4));
  if (year >= 1969 && year <= 2068) FUZZ_CHECK(parseHttpDate(rfc850Of(text)) == shown);
}

} // namespace
} // namespace routegate::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace routegate::fuzz;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = routegate::parseHttpDate(text)) {
    checkFormatted(*t);
    // An IMF-fixdate reads back as itself but for its weekday, which is not checked, and a leap
    // second, which lands on the next minute.
    std::string again = routegate::formatHttpDate(*t);
    if (text.size() == 29 && text.substr(3, 2) == ", " && text.substr(23, 2) != "60")
      FUZZ_CHECK(again.substr(3) == text.substr(3));
  }
  if (size >= 8) {
    std::int64_t raw;
    std::memcpy(&raw, data, 8);
    checkFormatted(static_cast<std::time_t>(raw));
  }
  return 0;
}
