#pragma once
// Decoding one UTF-8 sequence, strictly: as the quoting of texts and the .env reader need it.
#include <cstddef>
#include <string_view>

namespace routegate {

// Decodes the well-formed UTF-8 sequence at s[i] into `out`; returns its length, or 0 when the
// byte does not begin one (stray continuation, truncated, overlong, surrogate, above U+10FFFF).
inline std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c0 = b(0);
  const std::size_t left = s.size() - i;
  if (c0 < 0x80) {
    out = c0;
    return 1;
  }
  auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 0;
    out = (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    char32_t c = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    out = c;
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    char32_t c = (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
                 (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (c < 0x10000 || c > 0x10FFFF) return 0;
    out = c;
    return 4;
  }
  return 0;
}

} // namespace routegate
