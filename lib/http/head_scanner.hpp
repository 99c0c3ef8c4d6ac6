#pragma once
// Tells, of a request head that has not arrived whole, whether it can still become a valid one.
// The parser waits for the blank line before it looks at a head at all, and for eight bytes of
// the version: a head that went wrong early (no version, a bare LF) would wait for ever.
#include <cstddef>
#include <string_view>

namespace routegate::http {

class HeadScanner {
public:
  enum class Verdict { prefix, complete, bad };

  void reset() {
    state_ = State::methodFirst;
    scanned_ = 0;
  }
  // Looks at the bytes of `head` (the unparsed start of a request) not looked at before.
  // `complete`: a whole, well-formed head lies at its start.
  Verdict scan(std::string_view head);
  // The parser took the first `n` bytes of what was scanned.
  void consumed(std::size_t n) { scanned_ = n < scanned_ ? scanned_ - n : 0; }

private:
  enum class State {
    methodFirst,
    method,
    targetFirst,
    target,
    version,
    requestLineEnd,
    lineStart,     // at the start of a field line, or of the blank line
    lineStartFold, // the same, after a field line: a fold may continue it
    name,
    value,
    valueEnd,
    headEnd,
    done,
  };

  State state_ = State::methodFirst;
  std::size_t versionAt_ = 0;
  std::size_t scanned_ = 0;
};

} // namespace routegate::http
