#pragma once
// The pause after a failed accept: 5 ms, doubling with each failure in a row up to 1 s.
#include <chrono>
#include <string>

namespace routegate::http {

class AcceptBackoff {
public:
  std::chrono::milliseconds next() {
    using std::chrono::milliseconds;
    current_ = current_.count() == 0 ? milliseconds(5) : std::min(current_ * 2, milliseconds(1000));
    return current_;
  }
  void reset() { current_ = std::chrono::milliseconds(0); }

private:
  std::chrono::milliseconds current_{0};
};

// "5ms", "640ms", "1s".
inline std::string durationText(std::chrono::milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

} // namespace routegate::http
