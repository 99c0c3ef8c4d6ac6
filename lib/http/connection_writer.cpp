/*
 * Turns a handler's status, fields, bytes and files into one HTTP answer on the socket. After
 * start(), written bytes gather in a 2048-byte block until it overflows, a flush or the end, and
 * the first send builds the header block and fixes the framing. sendNow() tries the socket without
 * waiting and leaves what did not fit in pending_, which points into buffers that must stay
 * untouched until sendPending() is through. finishNow() or finish() completes the answer and gives
 * the blocks back. A failed send stays in failed_ and marks the connection for closing.
 */
#include "lib/http/connection_writer.hpp"

#include "lib/base/http_date.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sniff.hpp"
#include "lib/http/request_body.hpp"
#include "lib/http/status_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace routegate::http {
namespace {

constexpr std::string_view lastChunk = "0\r\n\r\n";
constexpr std::string_view crlf = "\r\n";

// A value that would break the header block (a line break or NUL) is not sent.
bool safeValue(std::string_view v) {
  for (char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// At most 19 digits are taken, so the value cannot overflow 64 bits. The whole text has to be
// digits: "12a" or "+5" gives nullopt, not a partial number.
std::optional<std::uint64_t> parseLength(std::string_view v) {
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

void appendNumber(HeaderText& out, std::uint64_t n) {
  // The largest 64-bit value has 20 decimal digits, so the conversion always fits and its error
  // code needs no check.
  char digits[24];
  auto [p, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(std::string_view(digits, static_cast<std::size_t>(p - digits)));
}

// "<hex size>\r\n" into `out`; returns its length.
std::size_t chunkPrefix(char* out, std::uint64_t n) {
  // A 64-bit size takes at most 16 hex digits, and the line break makes 18, so `out` needs 18
  // bytes. For n = 2048 the text is "800\r\n" and the result 5.
  auto [p, ec] = std::to_chars(out, out + 18, n, 16);
  p[0] = '\r';
  p[1] = '\n';
  return static_cast<std::size_t>(p + 2 - out);
}

error_code contentLengthExceeded() { return net::error::message_size; }

// Up to this size a file's bytes go out copied behind the header block.
constexpr std::uint64_t smallFileBytes = copyBlockSize;

// Sends what MSG_MORE held back when nothing follows after all.
void uncorkSocket(Socket& socket) {
  // The option is on already for served connections; setting it again is what makes the kernel
  // push out the held bytes.
  int on = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace

// Keeps the block for the next header; release() gives it back.
void HeaderText::clear() {
  size_ = 0;
  spill_.clear();
  spilled_ = false;
}

// Takes the block on first use and moves to a string once the text outgrows it. With 2000 bytes in
// the block, 100 more would make 2100 > 2048, so all 2100 go to spill_ and later text follows
// there; the text stays contiguous either way, as view() needs.
void HeaderText::appendSlow(std::string_view s) {
  if (spilled_) {
    spill_.append(s);
    return;
  }
  if (!block_) block_ = takeBlock(answerBufferSize);
  if (size_ + s.size() <= answerBufferSize) {
    std::memcpy(block_.get() + size_, s.data(), s.size());
    size_ += s.size();
    return;
  }
  spill_.assign(block_.get(), size_);
  spill_.append(s);
  spilled_ = true;
}

// The view points into the block or the string, so it holds until the next append, clear() or
// release().
std::string_view HeaderText::view() const {
  return spilled_ ? std::string_view(spill_) : std::string_view(block_.get(), size_);
}

void HeaderText::release() {
  clear();
  block_.reset();
  std::string().swap(spill_);
}

// Resets what belongs to a single answer. The body buffer and header text are left alone here,
// since release() returned them when the previous answer ended.
void ConnectionWriter::start(int version, bool head, bool keepAlive, RequestBody* body) {
  header_.clear();
  used_ = 0;
  status_ = 0;
  version_ = version;
  head_ = head;
  keepAlive_ = keepAlive;
  headerSent_ = false;
  aborted_ = false;
  closeAfter_ = false;
  streamed_ = false;
  framing_ = Framing::none;
  declared_ = sent_ = counted_ = 0;
  failed_ = {};
  body_ = body;
  pending_ = {};
  finishing_ = false;
  heldFile_ = {};
  fileCopy_.reset();
}

// Drops the answer without sending anything, including the pieces still pending, and forgets the
// request body.
void ConnectionWriter::discard() {
  pending_ = {};
  finishing_ = false;
  heldFile_ = {};
  fileCopy_.reset();
  header_.clear();
  body_ = nullptr;
  used_ = 0;
  buf_.reset();
  headerText_.release();
}

// The first status wins and later calls are ignored. Nothing is sent yet, so the handler can still
// change its fields until the first send.
void ConnectionWriter::writeHeader(int status) {
  if (status_ != 0 || headerSent_) return;
  if (status < 100 || status > 999) {
    // A handler bug: the client gets a plain server error instead of a broken status line.
    logLine("http: invalid status code " + std::to_string(status));
    status = 500;
  }
  status_ = status;
}

// A status of 0 (none set yet) counts as below 200 and gives false, so callers that want the real
// answer set the default 200 first.
bool ConnectionWriter::bodyAllowed() const {
  return !(status_ < 200 || status_ == 204 || status_ == 304);
}

// Runs once per answer, from the first send. `finished` means the whole body is known by now;
// `extra` holds body bytes not in the buffer, used here for sniffing alone.
void ConnectionWriter::buildHeader(bool finished, std::string_view extra) {
  HeaderText& h = headerText_;
  h.clear();
  h << statusLine(status_); // writeHeader() keeps the status within 100..999

  // The framing is the server's own: a handler's "Transfer-Encoding" is not passed on, and an
  // unusable "Content-Length" neither.
  std::optional<std::uint64_t> handlerLength;
  // Two or more values make the length unusable even when they agree; the field is then erased and
  // the framing chosen as if the handler had set none.
  if (const Fields::Values* cl = header_.find("Content-Length")) {
    if (cl->size() == 1) handlerLength = parseLength(cl->front());
    if (!handlerLength) header_.erase("Content-Length");
  }
  header_.erase("Transfer-Encoding");

  for (const auto& [name, values] : header_) {
    if (!isToken(name)) continue;
    for (const std::string& v : values) {
      if (!safeValue(v)) continue;
      h << name << ": " << v << crlf;
    }
  }

  bool allowed = bodyAllowed();
  if (!header_.has("Date")) h << "Date: " << currentHttpDate().view() << crlf;
  // File bytes do not add to counted_, so an answer made of a file alone gets no sniffed type.
  if (allowed && counted_ > 0 && !header_.has("Content-Type") &&
      header_.get("Content-Encoding").empty()) {
    char sample[sniffLength];
    std::string_view data;
    // The sample is the start of the body: buffered bytes first, then as much of `extra` as is
    // needed to fill it. The copy to the stack happens only when the buffer alone is too short.
    std::size_t have = used_;
    if (have >= sniffLength) {
      data = std::string_view(buf_.get(), sniffLength);
    } else {
      if (have) std::memcpy(sample, buf_.get(), have);
      std::size_t more = std::min(sniffLength - have, extra.size());
      if (more) std::memcpy(sample + have, extra.data(), more);
      data = std::string_view(sample, have + more);
    }
    h << "Content-Type: " << sniffContentType(data) << crlf;
  }

  // The order decides. A body of 300 bytes complete in the buffer gets "Content-Length: 300"; the
  // same bytes flushed before the end go chunked on HTTP/1.1, and on HTTP/1.0 run until the
  // connection closes.
  if (!allowed) {
    framing_ = Framing::none;
  } else if (handlerLength) {
    framing_ = Framing::length;
    declared_ = *handlerLength;
  } else if (finished && !streamed_) {
    framing_ = Framing::length;
    declared_ = counted_;
    h << "Content-Length: ";
    appendNumber(h, counted_);
    h << crlf;
  } else if (version_ >= 11) {
    framing_ = Framing::chunked;
    h << "Transfer-Encoding: chunked\r\n";
  } else {
    framing_ = Framing::untilClose;
    closeAfter_ = true;
  }

  if (body_ && body_->awaitingContinue()) {
    // The client holds its body back for a "100 Continue" that will never come now.
    body_->refuseContinue();
    closeAfter_ = true;
  }
  // A handler's own "Connection: close" went out with its fields above, so it counts for closing
  // but is not written twice. HTTP/1.0 closes by default and has to be told when the connection
  // stays open.
  bool handlerClose = header_.hasToken("Connection", "close");
  if (!keepAlive_ || handlerClose) closeAfter_ = true;
  if (closeAfter_) {
    if (!handlerClose) h << "Connection: close\r\n";
  } else if (version_ < 11) {
    h << "Connection: keep-alive\r\n";
  }
  h << crlf;
}

// True when nothing is left to send, whether it all went out or the socket failed (see `result`);
// false when pending_ holds the rest. `last` ends a chunked body, and is separate from `finished`
// so that an aborted answer can go out without its end mark.
bool ConnectionWriter::sendNow(std::string_view extra, bool finished, bool last, bool sniffExtra,
                               int flags, error_code& result) {
  std::size_t count = 0;
  if (!headerSent_) {
    buildHeader(finished, sniffExtra ? extra : std::string_view());
    // Set before the write is tried: a header block that went out in part must be continued from
    // pending_, not built again.
    headerSent_ = true;
    std::string_view text = headerText_.view();
    pieces_[count++] = ioPiece(text.data(), text.size());
  }
  // The bytes stay in buf_ although used_ is zero, and the pieces below point at them. Nothing may
  // be written to the buffer before those pieces are gone.
  std::string_view buffered(buf_.get(), used_);
  used_ = 0;
  result = {};
  bool sendBody = !head_ && framing_ != Framing::none;
  if (sendBody) {
    std::uint64_t total = buffered.size() + extra.size();
    if (framing_ == Framing::length) {
      // With 100 declared and 90 sent there is room for 10: 6 buffered bytes and 10 of `extra`
      // make 16, so `extra` is cut to 4.
      std::uint64_t room = declared_ - sent_;
      if (total > room) {
        // Never more than the header block announced.
        result = contentLengthExceeded();
        if (buffered.size() > room) {
          buffered = buffered.substr(0, room);
          extra = {};
        } else {
          extra = extra.substr(0, room - buffered.size());
        }
        total = room;
      }
    }
    // An empty chunk would read as the end of the body, so a send without body bytes writes no
    // chunk.
    if (framing_ == Framing::chunked && total > 0)
      pieces_[count++] = ioPiece(prefix_, chunkPrefix(prefix_, total));
    if (!buffered.empty()) pieces_[count++] = ioPiece(buffered.data(), buffered.size());
    if (!extra.empty()) pieces_[count++] = ioPiece(extra.data(), extra.size());
    if (framing_ == Framing::chunked && total > 0) pieces_[count++] = ioPiece(crlf.data(), 2);
    if (framing_ == Framing::chunked && last)
      pieces_[count++] = ioPiece(lastChunk.data(), lastChunk.size());
    // Counts bytes as sent once they are handed over, even if they end up in pending_.
    sent_ += total;
  }
  pending_ = {};
  if (count == 0) return true;
  std::span<iovec> rest(pieces_.data(), count);
  error_code ec;
  // Mostly all of it goes at once.
  if (!tryWriteAll(*socket_, rest, ec, flags)) {
    // The remainder points into pieces_, which the next sendNow() overwrites; sendPending() has to
    // come first.
    pending_ = rest;
    return false;
  }
  if (ec) {
    failed_ = ec;
    closeAfter_ = true;
    result = ec;
  }
  return true;
}

Task<error_code> ConnectionWriter::sendPending(int flags) {
  std::span<iovec> rest = pending_;
  pending_ = {};
  if (rest.empty()) co_return error_code{};
  error_code ec = co_await writeAll(*socket_, rest, flags);
  if (ec) {
    failed_ = ec;
    closeAfter_ = true;
  }
  co_return ec;
}

// `extra` is not copied, so the caller keeps it alive until this completes. A socket error takes
// precedence over the error for a body that is too long.
Task<error_code> ConnectionWriter::send(std::string_view extra, bool finished, bool last,
                                        bool sniffExtra, int flags) {
  error_code result;
  if (sendNow(extra, finished, last, sniffExtra, flags, result)) co_return result;
  if (error_code ec = co_await sendPending(flags)) co_return ec;
  co_return result;
}

// True when the bytes are dealt with: buffered, or counted and dropped. False when they do not
// fit; they are counted already, and the caller must send `bytes`, which may have been shortened
// to the declared length.
bool ConnectionWriter::take(std::string_view& bytes, error_code& result) {
  if (status_ == 0) writeHeader(200);
  if (bodyAllowed()) {
    // Never more than the handler's own "Content-Length".
    std::optional<std::uint64_t> limit;
    if (headerSent_) {
      if (framing_ == Framing::length) limit = declared_;
    } else if (const Fields::Values* cl = header_.find("Content-Length"); cl && cl->size() == 1) {
      limit = parseLength(cl->front());
    }
    // With a limit of 10 and 8 counted, a write of 5 keeps 2 and reports the error. If the handler
    // lowered its length below what is counted already, nothing is kept, and the test keeps the
    // subtraction from wrapping.
    if (limit && counted_ + bytes.size() > *limit) {
      result = contentLengthExceeded();
      bytes = bytes.substr(0, *limit > counted_ ? *limit - counted_ : 0);
    }
  }
  counted_ += bytes.size();
  // A HEAD answer still counts and buffers its body until the header is sent, so its length and
  // sniffed type match those of a GET.
  if (bytes.empty()) return true;
  // Bytes no one will see: counted only.
  if (!bodyAllowed() || (head_ && headerSent_)) return true;
  if (!buf_) buf_ = takeBlock(answerBufferSize);
  if (used_ + bytes.size() <= answerBufferSize) {
    std::memcpy(buf_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return true;
  }
  return false;
}

Task<error_code> ConnectionWriter::write(std::string_view bytes) {
  if (aborted_) co_return net::error::operation_aborted;
  if (failed_) co_return failed_;
  error_code result;
  if (take(bytes, result)) co_return result;
  // Buffered and new bytes leave in one send: 1500 buffered and 1000 new make a single chunk of
  // 2500, prefixed "9c4".
  error_code ec = co_await send(bytes, false, false);
  co_return ec ? ec : result;
}

bool ConnectionWriter::writeNow(std::string_view bytes) {
  // The room is checked before take(), which would otherwise have counted bytes it then could not
  // place. On false nothing has changed, and the caller can still use write().
  if (aborted_ || failed_ || headerSent_ || used_ + bytes.size() > answerBufferSize) return false;
  error_code result;
  return take(bytes, result);
}

// Sends the header even when there is no body yet, which fixes the framing before the length is
// known.
Task<error_code> ConnectionWriter::flush() {
  if (aborted_) co_return net::error::operation_aborted;
  if (failed_) co_return failed_;
  if (status_ == 0) writeHeader(200);
  if (headerSent_ && used_ == 0) co_return error_code{};
  co_return co_await send({}, false, false);
}

// Before the header is sent this foretells the choice buildHeader() will make, so the two must
// stay in step.
bool ConnectionWriter::lengthFramed() const {
  if (headerSent_) return framing_ == Framing::length;
  if (!bodyAllowed()) return false;
  const Fields::Values* cl = header_.find("Content-Length");
  return cl && cl->size() == 1 && parseLength(cl->front());
}

Task<error_code> ConnectionWriter::sendFile(int fd, std::uint64_t offset, std::uint64_t count) {
  if (aborted_) co_return net::error::operation_aborted;
  if (failed_) co_return failed_;
  if (status_ == 0) writeHeader(200);
  // A small body costs less copied behind the header in one send than spliced after it.
  if (count > 0 && count <= smallFileBytes && !head_ && lengthFramed()) {
    Block copy = takeBlock(copyBlockSize);
    const auto size = static_cast<std::size_t>(count);
    // pread() leaves the descriptor's own position alone, and nothing has been sent yet, so after
    // a short read the general way can start over from the same offset.
    ssize_t n = ::pread(fd, copy.get(), size, static_cast<off_t>(offset));
    if (n == static_cast<ssize_t>(size))
      co_return co_await send(std::string_view(copy.get(), size), false, false, false);
    // Anything unexpected takes the general way below, which reports it.
  }
  // The header waits for the file's first bytes, to leave in one segment with them.
  const bool more = count > 0 && !head_ && lengthFramed();
  if (!headerSent_ || used_ > 0) {
    if (error_code ec = co_await send({}, false, false, true, more ? MSG_MORE : 0)) co_return ec;
  }
  if (head_ || framing_ == Framing::none || count == 0) co_return error_code{};
  error_code result;
  // Bytes written before the file use up the declared length too, so the file gets only what is
  // left.
  if (framing_ == Framing::length && count > declared_ - sent_) {
    result = contentLengthExceeded();
    count = declared_ - sent_;
    if (count == 0) {
      if (more) uncorkSocket(*socket_);
      co_return result;
    }
  }
  // The whole range is one chunk, its size announced before the first byte is read.
  if (framing_ == Framing::chunked) {
    char prefix[20];
    iovec p = ioPiece(prefix, chunkPrefix(prefix, count));
    if (error_code ec = co_await writeAll(*socket_, std::span<iovec>(&p, 1))) {
      failed_ = ec;
      closeAfter_ = true;
      co_return ec;
    }
  }
  // The client has been promised `count` bytes by now. A file that ends early or a socket error
  // leaves the body short, so the connection cannot be used for another answer.
  if (error_code ec = co_await writeFile(fd, offset, count)) {
    failed_ = ec;
    closeAfter_ = true;
    co_return ec;
  }
  if (framing_ == Framing::chunked) {
    iovec p = ioPiece(crlf.data(), 2);
    if (error_code ec = co_await writeAll(*socket_, std::span<iovec>(&p, 1))) {
      failed_ = ec;
      closeAfter_ = true;
      co_return ec;
    }
  }
  co_return result;
}

// Reads the file now and sends nothing: finishNow() puts the bytes behind the header and whatever
// is buffered. On false the caller can turn to sendFile(); the default status may be set by then,
// as sendFile() would set it anyway.
bool ConnectionWriter::sendFileNow(int fd, std::uint64_t offset, std::uint64_t count) {
  if (aborted_ || failed_ || headerSent_ || !heldFile_.empty()) return false;
  if (status_ == 0) writeHeader(200);
  // As sendFile() takes a small file: copied, to go out behind the header in one send.
  if (count == 0 || count > smallFileBytes || head_ || !lengthFramed()) return false;
  Block copy = takeBlock(copyBlockSize);
  const auto size = static_cast<std::size_t>(count);
  if (::pread(fd, copy.get(), size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size))
    return false;
  fileCopy_ = std::move(copy);
  heldFile_ = std::string_view(fileCopy_.get(), size);
  return true;
}

Task<error_code> ConnectionWriter::writeFile(int fd, std::uint64_t offset, std::uint64_t count) {
  constexpr std::uint64_t maxStep = std::uint64_t{1} << 30;
  // A fast reader would otherwise keep the thread on one big file while the other connections
  // wait: after this many bytes without a wait, the others get their turn.
  constexpr std::uint64_t turnBytes = 512 * 1024;
  std::uint64_t sinceWait = 0;
  auto off = static_cast<off_t>(offset);
  while (count > 0) {
    // Checked between calls, so one sendfile() may pass the mark before the others get their turn.
    if (sinceWait >= turnBytes) {
      sinceWait = 0;
      co_await net::post(socket_->get_executor(), net::use_awaitable);
    }
    // sendfile() moves `off` forward itself; the loop only has to lower `count`.
    ssize_t n = ::sendfile(socket_->native_handle(), fd, &off,
                           static_cast<std::size_t>(std::min(count, maxStep)));
    if (n > 0) {
      count -= static_cast<std::uint64_t>(n);
      sent_ += static_cast<std::uint64_t>(n);
      sinceWait += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) co_return net::error::eof; // the file is shorter than announced
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto [ec] =
          co_await socket_->async_wait(Socket::wait_write, net::as_tuple(net::use_awaitable));
      if (ec) co_return ec;
      // Waiting for the socket gave the other connections their turn already.
      sinceWait = 0;
      continue;
    }
    co_return error_code(errno, boost::system::system_category());
  }
  co_return error_code{};
}

// Completes the answer without waiting. On false the rest is in pending_, the buffers are kept for
// it, and finish() has to follow.
bool ConnectionWriter::finishNow() {
  bool whole = true;
  error_code ignored;
  // After a send error nothing more is tried, and what is still buffered is dropped.
  if (failed_) {
    closeAfter_ = true;
  } else if (aborted_) {
    closeAfter_ = true;
    // Not framed as if whole: chunked without the last chunk, or nothing at all.
    if (!headerSent_ && status_ != 0 && version_ >= 11 && !head_ && bodyAllowed() &&
        !header_.has("Content-Length")) {
      // Makes buildHeader() announce the close. `finished` is false, so the body is not given a
      // length that would make it look complete.
      keepAlive_ = false;
      whole = sendNow({}, false, false, true, 0, ignored);
    }
  } else {
    if (status_ == 0) writeHeader(200);
    // After a file, nothing is left to send but the end of a chunked body.
    bool nothingLeft =
        headerSent_ && used_ == 0 && heldFile_.empty() && (framing_ != Framing::chunked || head_);
    // A file's bytes are not sniffed.
    if (!nothingLeft) whole = sendNow(heldFile_, true, true, heldFile_.empty(), 0, ignored);
    // With 100 declared and 60 sent, the client still expects 40 bytes and would take the next
    // answer for them; closing tells it that none will come.
    if (framing_ == Framing::length && !head_ && sent_ < declared_) closeAfter_ = true;
  }
  finishing_ = !whole;
  // Released only when everything is out or given up, since pending_ points into these buffers.
  if (whole) release();
  return whole;
}

Task<void> ConnectionWriter::finish() {
  // finishing_ is set when finishNow() ran earlier and the socket was full. Running it again would
  // treat the answer as not yet completed, so just the rest is sent.
  if (!finishing_ && finishNow()) co_return;
  finishing_ = false;
  // The error needs no handling here: sendPending() sets closeAfter_, which the connection reads
  // once this is done.
  co_await sendPending();
  release();
}

// Returns the blocks to the pool between answers; the framing and the close decision remain
// readable.
void ConnectionWriter::release() {
  heldFile_ = {};
  fileCopy_.reset();
  used_ = 0;
  buf_.reset();
  headerText_.release();
}

} // namespace routegate::http
