#include "lib/base/clean_path.hpp"

#include <boost/container/small_vector.hpp>

namespace routegate {

std::string cleanPath(std::string_view path, bool keepTrailingSlash) {
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  std::size_t i = 0;
  const std::size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = n;
    std::string_view elem = path.substr(i, end - i);
    i = end;
    if (elem == ".") continue;
    if (elem == "..") {
      // Back up to the slash before the last element; at the root there is nothing to drop.
      if (out.size() > 1) {
        out.pop_back(); // the slash after the last element
        out.erase(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(elem);
    out.push_back('/');
  }
  // `out` now ends in "/" after every element; keep it only when asked and the input had one.
  if (out.size() > 1) {
    bool trailing = keepTrailingSlash && !path.empty() && path.back() == '/';
    if (!trailing) out.pop_back();
  }
  return out;
}

bool isCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  // Segment by segment: none is "." or "..", and only the last may be empty (a trailing slash,
  // or the root).
  std::size_t start = 1;
  for (;;) {
    std::size_t slash = p.find('/', start);
    std::string_view seg =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    if (seg.empty()) return false;
    start = slash + 1;
  }
}

std::string cleanFilePath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  boost::container::small_vector<std::string_view, 16> elems;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view e = path.substr(i, end - i);
    i = end + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(elems[k]);
  }
  // Not `out = "."`: GCC 12 takes that assignment for an overlapping copy (-Wrestrict, a
  // false positive of its own, GCC bug 105651).
  if (out.empty()) out.push_back('.');
  return out;
}

} // namespace routegate
