#pragma once
// Small ASCII text helpers shared by the server, the client and the file server.
#include <string>
#include <string_view>

namespace routegate {

inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

inline std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = asciiLower(c);
  return out;
}

// `s` without leading and trailing spaces and tabs.
inline std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Appends `s` with & < > " ' written as &amp; &lt; &gt; &#34; &#39; to `out` (a string, or any
// container of char with insert and push_back).
template <typename Out> void appendHtmlEscaped(Out& out, std::string_view s) {
  auto put = [&out](std::string_view t) { out.insert(out.end(), t.begin(), t.end()); };
  for (char c : s) {
    switch (c) {
    case '&': put("&amp;"); break;
    case '<': put("&lt;"); break;
    case '>': put("&gt;"); break;
    case '"': put("&#34;"); break;
    case '\'': put("&#39;"); break;
    default: out.push_back(c);
    }
  }
}

} // namespace routegate
