#include "lib/base/clean_path.hpp"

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

} // namespace routegate
