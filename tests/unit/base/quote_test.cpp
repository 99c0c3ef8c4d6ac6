#include "lib/base/quote.hpp"

#include <gtest/gtest.h>

namespace routegate {
namespace {

using namespace std::string_literals;

TEST(Quote, EscapesLikeGoPercentQ) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      // Other ASCII controls and DEL.
      {"\x00\x01\x1b\x7f"s, R"("\x00\x01\x1b\x7f")"},
      // Printable Unicode passes as UTF-8, U+FFFD included when it was in the input.
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // Bytes that begin no well-formed sequence: one \x each, decoding goes on at the next byte.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated at the end
      {"\xc3(", R"("\xc3(")"},                        // truncated before ASCII
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong, three bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80\xbf", R"("\x80\xbf")"},                  // stray continuations
      {"\xe2\x82\xc3\xbc", "\"\\xe2\\x82\xc3\xbc\""}, // broken sequence, then a valid one
      // Non-printable code points.
      {"\xc2\x85", R"("\u0085")"},                       // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                       // no-break space
      {"\xc2\xad", R"("\u00ad")"},                       // soft hyphen
      {"\xe2\x80\x8b\xe2\x80\xae", R"("\u200b\u202e")"}, // zero width space, bidi override
      {"\xe2\x80\xa8", R"("\u2028")"},                   // line separator
      {"\xe3\x80\x80", R"("\u3000")"},                   // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},                   // byte-order mark
      {"\xee\x80\x80", R"("\ue000")"},                   // private use
      {"\xef\xbf\xbe", R"("\ufffe")"},                   // noncharacter
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},           // last code point
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},           // language tag
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote(c.in), c.out) << c.out;
}

} // namespace
} // namespace routegate
