#pragma once
// Feeding Beast's parser a message head that arrives in pieces. Beast parses the lines of a
// head one by one only until it first stops inside a line; from then on it waits for the blank
// line before it looks at anything, and for eight bytes of the version. A head that went wrong
// early (no version, a bare LF, a Host that is no host) would then wait for the rest for ever,
// while the same bytes read at once are refused. So, while a head is incomplete, the parser is
// given only whole lines (and the first byte of the next, which it looks at for a fold), and
// the scanner tells whether the bytes of the line in progress can still become a valid one.
#include "lib/base/task.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>
#include <string_view>

namespace routegate {

class HeadScanner {
public:
  enum class Kind { request, response };
  enum class Verdict { prefix, complete, bad };

  explicit HeadScanner(Kind kind) : kind_(kind) { reset(); }

  void reset();
  // Whether the head being scanned came in more than one piece.
  bool started() const { return started_; }
  // Looks at the bytes of `head` (the unparsed start of a message) not looked at before.
  // `complete`: a whole, well-formed head lies at its start.
  Verdict scan(std::string_view head);
  // How much of what was scanned the parser may be given while the head is incomplete.
  std::size_t feedable() const { return boundary_; }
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

  Kind kind_;
  State state_ = State::methodFirst;
  std::size_t at_ = 0;       // position inside a fixed part (version, status, line end)
  std::size_t scanned_ = 0;  // relative to the start of the unparsed bytes, as is boundary_
  std::size_t boundary_ = 0; // whole lines, and the first byte after the last of them
  bool started_ = false;
};

// Parser::put for the head phase, fed as said above. `scanner` belongs to the message.
template <class Parser>
std::size_t feedHead(Parser& p, HeadScanner& scanner, std::string_view in, error_code& ec) {
  // Nearly always the whole head is in the first piece: then the parser takes it as it is. If
  // it still wants more, what it has can only be refused (no version after the target, say).
  if (!scanner.started() && (in.ends_with("\r\n\r\n") || in.find("\r\n\r\n") != in.npos)) {
    std::size_t n = p.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (ec == boost::beast::http::error::need_more) ec = boost::beast::http::error::bad_version;
    return n;
  }
  HeadScanner::Verdict v = scanner.scan(in);
  if (v == HeadScanner::Verdict::bad) {
    ec = boost::beast::http::error::bad_line_ending;
    return 0;
  }
  std::size_t cut = v == HeadScanner::Verdict::complete ? in.size() : scanner.feedable();
  std::size_t n = 0;
  ec = boost::beast::http::error::need_more;
  if (cut > 0) n = p.put(boost::asio::buffer(in.data(), cut), ec);
  scanner.consumed(n);
  return n;
}

} // namespace routegate
