#pragma once
// Tells, of a message head that has not arrived whole, whether it can still become a valid one.
// Beast's parser waits for the blank line before it looks at the lines after the first read,
// and for eight bytes of the version: a head that went wrong early (no version, a bare LF, a
// Host that is no host) would otherwise wait for the rest for ever, while the same bytes read
// at once are refused.
#include <cstddef>
#include <string_view>

namespace routegate::http {

class HeadScanner {
public:
  enum class Kind { request, response };
  enum class Verdict { prefix, complete, bad };

  // What complete lines hold, beyond their syntax: the checks the parser makes of them.
  class LineChecks {
  public:
    virtual ~LineChecks() = default;
    virtual bool target(std::string_view) { return true; }
    // A field line, not folded; the value without surrounding blanks.
    virtual bool field(std::string_view name, std::string_view value) = 0;
  };

  explicit HeadScanner(Kind kind, LineChecks* checks = nullptr) : kind_(kind), checks_(checks) {
    reset();
  }

  void reset();
  // Looks at the bytes of `head` (the unparsed start of a message) not looked at before.
  // `complete`: a whole, well-formed head lies at its start.
  Verdict scan(std::string_view head);
  // The parser took the first `n` bytes of what was scanned.
  void consumed(std::size_t n);

private:
  enum class State {
    methodFirst,
    method,
    targetFirst,
    target,
    version,
    statusDigits,
    reason,
    startLineEnd,
    lineStart,     // at the start of a field line, or of the blank line
    lineStartFold, // the same, after a field line: a fold may continue it
    name,
    value,
    valueEnd,
    headEnd,
    done,
  };

  bool fieldDone(std::string_view head);

  Kind kind_;
  LineChecks* checks_;
  State state_ = State::methodFirst;
  std::size_t at_ = 0;      // position inside a fixed part (version, status, line end)
  std::size_t scanned_ = 0; // the rest are relative to the start of the unparsed bytes
  std::size_t targetStart_ = 0;
  std::size_t lineStart_ = 0;
  std::size_t colon_ = 0;
  bool folded_ = false;
  bool lost_ = false; // the parser took bytes of the line in progress: it checks the line itself
};

} // namespace routegate::http
