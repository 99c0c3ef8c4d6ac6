/*
 * Checks a request head byte by byte as it arrives, with a state machine that follows the grammar
 * from the method to the blank line. The state and the count of bytes already examined survive
 * between calls, so the caller passes the same growing buffer and only its new tail is read. Bytes
 * removed from the front of that buffer must be reported through consumed(), or the scan resumes
 * at the wrong place.
 */
#include "lib/http/head_scanner.hpp"

#include "lib/base/fields.hpp"

namespace routegate::http {
namespace {

// Only the versions the parser serves: "HTTP/1.0" and "HTTP/1.1".
constexpr std::string_view versionPrefix = "HTTP/1.";

// A request-target byte: visible US-ASCII or above.
bool targetByte(unsigned char c) { return c > 0x20 && c != 0x7f; }

// A field value byte: anything but control characters other than tab.
bool valueByte(unsigned char c) { return (c >= 0x20 || c == '\t') && c != 0x7f; }

} // namespace

// A bad byte is left uncounted and the state unchanged, so another scan of the same bytes gives
// bad again.
HeadScanner::Verdict HeadScanner::scan(std::string_view head) {
  for (; scanned_ < head.size(); ++scanned_) {
    const char c = head[scanned_];
    const auto u = static_cast<unsigned char>(c);
    switch (state_) {
    case State::methodFirst:
      if (!isTokenChar(c)) return Verdict::bad;
      state_ = State::method;
      break;
    case State::method:
      if (c == ' ')
        state_ = State::targetFirst;
      else if (!isTokenChar(c))
        return Verdict::bad;
      break;
    case State::targetFirst:
      if (!targetByte(u)) return Verdict::bad;
      state_ = State::target;
      break;
    case State::target:
      if (c == ' ') {
        state_ = State::version;
        versionAt_ = 0;
      } else if (!targetByte(u)) {
        return Verdict::bad;
      }
      break;
    case State::version:
      if (versionAt_ < versionPrefix.size()) {
        if (c != versionPrefix[versionAt_]) return Verdict::bad;
        ++versionAt_;
      } else {
        if (c != '0' && c != '1') return Verdict::bad;
        state_ = State::requestLineEnd;
        // The index now serves the line end: 0 expects CR, 1 expects LF.
        versionAt_ = 0;
      }
      break;
    case State::requestLineEnd:
      if (c != (versionAt_ == 0 ? '\r' : '\n')) return Verdict::bad;
      if (versionAt_++ == 1) state_ = State::lineStart;
      break;
    case State::lineStart:
    // Straight after the request line there is no value to continue, so a leading space or tab is
    // bad there.
    case State::lineStartFold:
      if (c == '\r')
        state_ = State::headEnd;
      else if (isTokenChar(c))
        state_ = State::name;
      else if ((c == ' ' || c == '\t') && state_ == State::lineStartFold)
        state_ = State::value;
      else
        return Verdict::bad;
      break;
    case State::name:
      if (c == ':')
        state_ = State::value;
      else if (!isTokenChar(c))
        return Verdict::bad;
      break;
    case State::value:
      if (c == '\r')
        state_ = State::valueEnd;
      else if (!valueByte(u))
        return Verdict::bad;
      break;
    case State::valueEnd:
      if (c != '\n') return Verdict::bad;
      state_ = State::lineStartFold;
      break;
    case State::headEnd:
      if (c != '\n') return Verdict::bad;
      state_ = State::done;
      // Returning skips the loop's own increment, so the final LF is counted here: "GET /
      // HTTP/1.1" and two line ends give 18.
      ++scanned_;
      return Verdict::complete;
    case State::done: return Verdict::complete;
    }
  }
  return state_ == State::done ? Verdict::complete : Verdict::prefix;
}

} // namespace routegate::http
