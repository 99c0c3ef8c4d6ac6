#include "lib/base/head_scanner.hpp"

#include "lib/base/fields.hpp"

namespace routegate {
namespace {

// Only the versions the parser takes: "HTTP/1.0" and "HTTP/1.1".
constexpr std::string_view versionPrefix = "HTTP/1.";

// A request-target byte: visible US-ASCII or above.
bool targetByte(unsigned char c) { return c > 0x20 && c != 0x7f; }

// A field value or reason byte: anything but control characters other than tab.
bool textByte(unsigned char c) { return (c >= 0x20 || c == '\t') && c != 0x7f; }

bool digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

void HeadScanner::reset() {
  state_ = kind_ == Kind::request ? State::methodFirst : State::version;
  at_ = 0;
  scanned_ = 0;
  boundary_ = 0;
  started_ = false;
}

void HeadScanner::consumed(std::size_t n) {
  scanned_ = n < scanned_ ? scanned_ - n : 0;
  boundary_ = n < boundary_ ? boundary_ - n : 0;
}

HeadScanner::Verdict HeadScanner::scan(std::string_view head) {
  started_ = true;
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
        at_ = 0;
      } else if (!targetByte(u)) {
        return Verdict::bad;
      }
      break;
    case State::version:
      if (at_ < versionPrefix.size()) {
        if (c != versionPrefix[at_]) return Verdict::bad;
        ++at_;
      } else {
        if (c != '0' && c != '1') return Verdict::bad;
        at_ = 0;
        state_ = kind_ == Kind::request ? State::startLineEnd : State::statusDigits;
      }
      break;
    case State::statusDigits: // " ddd "
      if ((at_ == 0 || at_ == 4) ? c != ' ' : !digit(c)) return Verdict::bad;
      if (++at_ == 5) state_ = State::reason;
      break;
    case State::reason:
      if (c == '\r') {
        state_ = State::startLineEnd;
        at_ = 1;
      } else if (!textByte(u)) {
        return Verdict::bad;
      }
      break;
    case State::startLineEnd:
      if (c != (at_ == 0 ? '\r' : '\n')) return Verdict::bad;
      if (at_++ == 1) {
        // The parser reads a whole start line without looking past it.
        boundary_ = scanned_ + 1;
        state_ = State::lineStart;
      }
      break;
    case State::lineStart:
    case State::lineStartFold:
      // A field line is whole once the byte after it shows that no fold continues it; a fold
      // goes to the parser only with the line that continues it, whole too.
      if ((c == ' ' || c == '\t') && state_ == State::lineStartFold) {
        state_ = State::value;
        break;
      }
      boundary_ = scanned_ + 1;
      if (c == '\r')
        state_ = State::headEnd;
      else if (isTokenChar(c))
        state_ = State::name;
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
      else if (!textByte(u))
        return Verdict::bad;
      break;
    case State::valueEnd:
      if (c != '\n') return Verdict::bad;
      state_ = State::lineStartFold;
      break;
    case State::headEnd:
      if (c != '\n') return Verdict::bad;
      state_ = State::done;
      ++scanned_;
      return Verdict::complete;
    case State::done: return Verdict::complete;
    }
  }
  return state_ == State::done ? Verdict::complete : Verdict::prefix;
}

} // namespace routegate
