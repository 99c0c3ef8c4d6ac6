/*
 * Builds a listing's lines in the caller's string, writing each name twice: percent-encoded for
 * the href and with character references for the visible text.
 */
#include "lib/files/listing.hpp"

#include "lib/base/ascii.hpp"

#include <algorithm>

namespace routegate::files {
namespace {

// A "?" or "#" must not pass, or the browser would cut the name there: "a?b" links as "a%3Fb".
bool keptInLink(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
  case '-':
  case '.':
  case '_':
  case '~':
  case '$':
  case '&':
  case '+':
  case ',':
  case '/':
  case ':':
  case ';':
  case '=':
  case '@': return true;
  default: return false;
  }
}

void appendLink(std::string& out, std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  if (name.find(':') != std::string_view::npos) out += "./";
  for (char ch : name) {
    // Unsigned, so that a byte from 0x80 up cannot become a negative index into `hex`.
    auto c = static_cast<unsigned char>(ch);
    if (keptInLink(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

} // namespace

void appendListingLine(std::string& out, const DirEntry& entry) {
  std::string name = entry.name;
  if (entry.isDir) name.push_back('/');
  out += "<a href=\"";
  appendLink(out, name);
  out += "\">";
  appendHtmlEscaped(out, name);
  out += "</a>\n";
}

void sortEntries(std::vector<DirEntry>& entries) {
  // Byte order puts "Z" before "a"; a directory's "/" plays no part.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}

} // namespace routegate::files
