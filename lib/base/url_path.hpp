#pragma once
// The path and query of a request target, in the decoded and the raw (as sent) forms.
#include <optional>
#include <string>
#include <string_view>

namespace routegate {

struct UrlPath {
  std::string path;     // percent-decoded
  std::string rawPath;  // as sent; empty when it equals escapePath(path)
  std::string rawQuery; // as sent, without "?"

  // The path as sent: rawPath when set, otherwise escapePath(path).
  std::string escapedPath() const;
  // The same without a copy where it is at hand already (in `rawPath`, or `path` itself when
  // nothing in it needs escaping); otherwise made in `scratch`.
  std::string_view escapedPathView(std::string& scratch) const;
  // Sets `path` from an escaped form, keeping `rawPath` only when it differs from the standard
  // escaping. Fails (returns false) on a malformed escape.
  bool setEscapedPath(std::string_view escaped);
};

// The value of a hex digit, or -1.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; nullopt on a "%" not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view s);

// Standard escaping of a decoded path: unreserved bytes, sub-delims, ":", "@" and "/" stay,
// every other byte becomes "%XX" (upper-case hex).
std::string escapePath(std::string_view path);

} // namespace routegate
