/*
 * Turns request paths from the sent, percent-escaped form into decoded bytes and back. A table
 * built at compile time says which bytes stay literal, and both directions use it to pass plain
 * paths through without decoding or escaping. setEscapedPath() stores the decoded path, and the
 * sent spelling only where escaping again would lose it; escapedPathView() relies on that when it
 * prefers rawPath.
 */
#include "lib/base/url_path.hpp"

namespace routegate {
namespace {

// Bytes a path keeps unescaped: unreserved, sub-delims, ":", "@" and "/".
constexpr bool keptInPath(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
  case '-':
  case '.':
  case '_':
  case '~':
  case '!':
  case '$':
  case '&':
  case '\'':
  case '(':
  case ')':
  case '*':
  case '+':
  case ',':
  case ';':
  case '=':
  case ':':
  case '@':
  case '/': return true;
  default: return false;
  }
}

struct KeptTable {
  bool kept[256] = {};
  constexpr KeptTable() {
    for (int c = 0; c < 256; ++c)
      kept[c] = keptInPath(static_cast<unsigned char>(c));
  }
};
constexpr KeptTable keptTable;

// A form a client may send as is: kept bytes, "[" and "]", and escapes (checked by decoding).
bool validEncoding(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!keptTable.kept[c] && c != '%' && c != '[' && c != ']') return false;
  }
  return true;
}

// Length of the leading run of kept bytes: most paths are kept whole, and need neither
// decoding nor escaping.
std::size_t keptPrefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && keptTable.kept[static_cast<unsigned char>(s[i])])
    ++i;
  return i;
}

} // namespace

std::optional<std::string> percentDecode(std::string_view s) {
  std::size_t first = s.find('%');
  if (first == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, first));
  for (std::size_t i = first; i < s.size(); ++i) {
    char c = s[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the "%" is at 1 and 1 + 2 reaches the size 3,
    // so it fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::size_t kept = keptPrefix(path);
  if (kept == path.size()) return std::string(path);
  std::string out;
  // An escape adds two bytes, so the 16 spare ones cover eight escapes before the string has to
  // grow.
  out.reserve(path.size() + 16);
  out.append(path.substr(0, kept));
  for (char ch : path.substr(kept)) {
    auto c = static_cast<unsigned char>(ch);
    if (keptTable.kept[c]) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string UrlPath::escapedPath() const {
  std::string scratch;
  return std::string(escapedPathView(scratch));
}

// The view borrows from this object or from `scratch`, so it holds only while both live unchanged.
std::string_view UrlPath::escapedPathView(std::string& scratch) const {
  if (!rawPath.empty()) return rawPath;
  if (keptPrefix(path) == path.size()) return path;
  scratch = escapePath(path);
  return scratch;
}

bool UrlPath::setEscapedPath(std::string_view escaped) {
  if (keptPrefix(escaped) == escaped.size()) {
    // No escape and nothing to escape: the decoded form is the same bytes.
    path.assign(escaped);
    rawPath.clear();
    return true;
  }
  auto decoded = percentDecode(escaped);
  // Nothing has been assigned yet, so a malformed escape leaves the old path and rawPath in place.
  if (!decoded) return false;
  // "/a%2Fb" decodes to "/a/b", which escapes to itself, so the sent form is kept. "/a%20b" comes
  // back identical and needs no rawPath. A literal space fails validEncoding(), so the standard
  // escaping stands in for it.
  std::string standard = escapePath(*decoded);
  if (standard == escaped || !validEncoding(escaped))
    rawPath.clear();
  else
    rawPath.assign(escaped);
  path = std::move(*decoded);
  return true;
}

} // namespace routegate
