#include "lib/base/quote.hpp"

#include "lib/base/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace routegate {

namespace {

// Code points written as \u or \U escapes besides the C0 and C1 controls: spaces other than
// U+0020, line and paragraph separators, invisible format characters (bidi controls among them,
// which could disguise a log line), private use and noncharacters. Everything else that decodes
// as UTF-8 passes unchanged; unassigned code points count as printable to keep this table small.
struct Range {
  char32_t first;
  char32_t last;
};
constexpr Range nonPrintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xE000, 0xF8FF},    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool isPrintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
  if ((c & 0xFFFE) == 0xFFFE) // U+xFFFE and U+xFFFF of every plane
    return false;
  auto it = std::upper_bound(std::begin(nonPrintable), std::end(nonPrintable), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  return it == std::begin(nonPrintable) || c > std::prev(it)->last;
}

constexpr char hexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(hexDigits[(v >> shift) & 0xF]);
}

} // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    std::size_t len = decodeUtf8(s, i, c);
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default:
      if (isPrintable(c)) {
        out.append(s.substr(i, len));
      } else if (c < 0x80) {
        out += "\\x";
        appendHex(out, c, 2);
      } else if (c < 0x10000) {
        out += "\\u";
        appendHex(out, c, 4);
      } else {
        out += "\\U";
        appendHex(out, c, 8);
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

} // namespace routegate
