#pragma once
// The answer writer of a connection: collects the handler's fields and status, buffers up to
// 2048 body bytes, and completes the answer ("Date", a sniffed "Content-Type", the framing).
#include "lib/base/block_pool.hpp"
#include "lib/http/response_writer.hpp"
#include "lib/http/socket_io.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace routegate::http {

class RequestBody;

// The header block being built: in a pooled block while it fits (it nearly always does), in a
// string beyond that; nothing is kept between answers.
class HeaderText {
public:
  void clear();
  // Inline for the usual case: some twenty pieces go into every answer's header.
  void append(std::string_view s) {
    if (!spilled_ && block_ && size_ + s.size() <= answerBufferSize) {
      std::memcpy(block_.get() + size_, s.data(), s.size());
      size_ += s.size();
      return;
    }
    appendSlow(s);
  }
  HeaderText& operator<<(std::string_view s) {
    append(s);
    return *this;
  }
  std::string_view view() const;
  void release();

private:
  void appendSlow(std::string_view s);

  Block block_{nullptr, BlockFree{answerBufferSize}};
  std::size_t size_ = 0;
  std::string spill_;
  bool spilled_ = false;
};

// The socket must be in non-blocking mode.
class ConnectionWriter final : public ResponseWriter {
public:
  explicit ConnectionWriter(Socket& socket) : socket_(&socket) {}
  ConnectionWriter() = default;
  // Serves another connection from now on.
  void rebind(Socket& socket) { socket_ = &socket; }

  // Readies the writer for the answer to one request. `keepAlive` is what the request itself
  // allows; `body` (may be null) tells whether the client still waits for "100 Continue".
  void start(int version, bool head, bool keepAlive, RequestBody* body);

  Fields& header() override { return header_; }
  void writeHeader(int status) override;
  Task<error_code> write(std::string_view bytes) override;
  bool writeNow(std::string_view bytes) override;
  Task<error_code> flush() override;
  void streamBody() override { streamed_ = true; }
  Task<error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override;
  bool sendFileNow(int fd, std::uint64_t offset, std::uint64_t count) override;
  void abort() override { aborted_ = true; }
  bool headerSent() const override { return headerSent_; }

  // Sends what the handler left buffered and ends the body's framing (not after abort()).
  Task<void> finish();
  // finish() as far as it goes without waiting: false when the socket took only part of the
  // answer; finish() then sends the rest.
  bool finishNow();
  // The connection must close after this answer.
  bool closeAfter() const { return closeAfter_; }
  // The answer broke off after its header went out, framed only by the connection's end: an
  // orderly close would make the cut body look whole.
  bool cutUnframed() const {
    return (aborted_ || failed_) && headerSent_ && framing_ == Framing::untilClose;
  }
  void markClose() { closeAfter_ = true; }
  // Drops what was buffered, and the fields, for an answer that will not be completed.
  void discard();
  // Holds nothing of an answer (what discard() leaves).
  bool empty() const { return header_.empty() && used_ == 0 && !buf_ && !body_ && !fileCopy_; }

private:
  enum class Framing { length, chunked, untilClose, none };

  bool bodyAllowed() const;
  void buildHeader(bool finished, std::string_view extra);
  // Sends the header block when due, the buffered bytes and `extra` with the body's framing;
  // `last` adds the end of a chunked body. `sniffExtra`: `extra` is body the handler wrote (a
  // file's bytes are not sniffed). `flags`: MSG_MORE when a file follows at once.
  Task<error_code> send(std::string_view extra, bool finished, bool last, bool sniffExtra = true,
                        int flags = 0);
  // send() as far as it goes without waiting: false when the socket is full, what is left of the
  // pieces then in pending_; `result` is what send() returns when all went.
  bool sendNow(std::string_view extra, bool finished, bool last, bool sniffExtra, int flags,
               error_code& result);
  // Sends what sendNow() left, waiting as it must; the write's failure, if any.
  Task<error_code> sendPending(int flags = 0);
  // Counts the handler's body bytes and holds them where they fit: true when they are dealt
  // with, false when `bytes` (trimmed to the handler's length) must be sent now.
  bool take(std::string_view& bytes, error_code& result);
  // What an answer holds once it is over.
  void release();
  // The body goes out with a "Content-Length" (the handler's own once the header is built).
  bool lengthFramed() const;
  Task<error_code> writeFile(int fd, std::uint64_t offset, std::uint64_t count);

  Socket* socket_ = nullptr;
  // The pieces of the send in progress, and what of them is still to go.
  std::array<iovec, 6> pieces_{};
  std::span<iovec> pending_;
  char prefix_[20]{};
  bool finishing_ = false; // finishNow() left the end of the answer in pending_
  // A small file's bytes taken by sendFileNow(), sent behind the header when the answer ends.
  Block fileCopy_{nullptr, BlockFree{copyBlockSize}};
  std::string_view heldFile_;
  Fields header_;
  HeaderText headerText_;
  Block buf_{nullptr, BlockFree{answerBufferSize}};
  std::size_t used_ = 0;
  int status_ = 0;
  int version_ = 11;
  bool head_ = false;
  bool keepAlive_ = true;
  bool headerSent_ = false;
  bool aborted_ = false;
  bool closeAfter_ = false;
  bool streamed_ = false;
  Framing framing_ = Framing::none;
  std::uint64_t declared_ = 0; // body length in the header block, with Framing::length
  std::uint64_t sent_ = 0;     // body bytes on the wire
  std::uint64_t counted_ = 0;  // body bytes the handler wrote
  error_code failed_;
  RequestBody* body_ = nullptr;
};

} // namespace routegate::http
