// libFuzzer target for path cleaning and percent-decoding: a clean path starts with "/", holds no
// "." or ".." segment and no "//", and cleaning it again changes nothing (for web paths, the
// quick check agrees; for file-system paths, the same with relative paths); escaping then
// decoding gives the bytes back; a request path keeps what the client sent where that can be
// sent as is.
#include "fuzz_check.hpp"
#include "lib/base/clean_path.hpp"
#include "lib/base/url_path.hpp"

#include <string>

namespace routegate::fuzz {
namespace {

bool kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
             std::string_view::npos;
}

void checkClean(std::string_view input, bool keepTrailingSlash) {
  std::string clean = cleanPath(input, keepTrailingSlash);
  FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  std::string_view rest(clean);
  rest.remove_prefix(1);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    FUZZ_CHECK(seg != "." && seg != "..");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  FUZZ_CHECK(cleanPath(clean, keepTrailingSlash) == clean);
  // The text alone counts: a leading "/" adds nothing.
  FUZZ_CHECK(cleanPath("/" + std::string(input), keepTrailingSlash) == clean);
  bool trailing = clean.size() > 1 && clean.back() == '/';
  if (!keepTrailingSlash)
    FUZZ_CHECK(!trailing);
  else if (clean.size() > 1)
    FUZZ_CHECK(trailing == (input.back() == '/'));
  // No byte of a clean path is made up.
  FUZZ_CHECK(clean.size() <= input.size() + 1);
}

// The quick check agrees with cleaning.
void checkQuickCheck(std::string_view path) {
  FUZZ_CHECK(isCleanPath(path) == (cleanPath(path, true) == path));
}

// A clean file-system path: "/" or "." alone, or elements joined by single slashes, none of
// them "." and ".." only in front of a relative one; rooted exactly when the input was.
void checkCleanFile(std::string_view input) {
  std::string clean = cleanFilePath(input);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(cleanFilePath(clean) == clean);
  bool rooted = !input.empty() && input.front() == '/';
  FUZZ_CHECK((clean.front() == '/') == rooted);
  if (clean == "/" || clean == ".") {
    FUZZ_CHECK((clean == "/") == rooted);
    return;
  }
  FUZZ_CHECK(clean.back() != '/');
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  std::string_view rest(clean);
  if (rooted) rest.remove_prefix(1);
  bool leading = !rooted;
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    FUZZ_CHECK(!seg.empty() && seg != ".");
    if (seg == "..")
      FUZZ_CHECK(leading);
    else
      leading = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Rooted, it is the web cleaning without a trailing slash.
  if (rooted) FUZZ_CHECK(clean == cleanPath(input, false));
}

void checkEscaping(std::string_view bytes) {
  std::string escaped = escapePath(bytes);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    auto c = static_cast<unsigned char>(escaped[i]);
    if (c == '%') {
      FUZZ_CHECK(i + 2 < escaped.size());
      for (char h : escaped.substr(i + 1, 2))
        FUZZ_CHECK((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'));
      i += 2;
    } else {
      FUZZ_CHECK(kept(c));
    }
  }
  auto decoded = percentDecode(escaped);
  FUZZ_CHECK(decoded && *decoded == bytes);
}

void checkRequestPath(std::string_view sent) {
  UrlPath url;
  auto decoded = percentDecode(sent);
  bool ok = url.setEscapedPath(sent);
  FUZZ_CHECK(ok == decoded.has_value());
  if (!ok) return;
  FUZZ_CHECK(url.path == *decoded);
  std::string again = url.escapedPath();
  FUZZ_CHECK(percentDecode(again) == url.path);
  bool sendable = true;
  for (unsigned char c : sent)
    sendable = sendable && (kept(c) || c == '%' || c == '[' || c == ']');
  if (sendable)
    FUZZ_CHECK(again == sent);
  else
    FUZZ_CHECK(again == escapePath(url.path));
  FUZZ_CHECK(url.rawPath.empty() || url.rawPath == sent);
}

} // namespace
} // namespace routegate::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace routegate::fuzz;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkClean(bytes, false);
  checkClean(bytes, true);
  checkQuickCheck(bytes);
  checkCleanFile(bytes);
  checkEscaping(bytes);
  checkRequestPath(bytes);
  // The router cleans the escaped form of a decoded path.
  if (auto decoded = routegate::percentDecode(bytes))
    checkClean(routegate::escapePath(*decoded), true);
  return 0;
}
