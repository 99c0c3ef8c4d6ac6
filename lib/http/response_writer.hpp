#pragma once
// The answer writer: what a handler uses to answer. The server completes the answer ("Date",
// a sniffed "Content-Type", the body's framing) and drops the body of a HEAD answer.
#include "lib/base/fields.hpp"
#include "lib/base/task.hpp"

#include <cstdint>
#include <string_view>

namespace routegate::http {

class ResponseWriter {
public:
  virtual ~ResponseWriter() = default;

  // The answer's fields; changes after the header block went out have no effect.
  virtual Fields& header() = 0;
  // Sets the status; only the first call counts. Writing body bytes without it means 200.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes. They collect in a 2048-byte buffer; when it fills, the header block and
  // the buffered bytes go out. For HEAD, and statuses without a body, bytes are counted, not sent.
  virtual Task<error_code> write(std::string_view bytes) = 0;
  // Appends body bytes without sending anything: true when they fit in what the buffer still
  // holds before the header block went out (they are taken as write() takes them), false when
  // they would have to go out now (nothing is taken). What a handler that answers at once uses.
  virtual bool writeNow(std::string_view bytes) { return false; }
  // Sends the header block and whatever is buffered now.
  virtual Task<error_code> flush() = 0;
  // The body is a stream of unknown length: it is framed as one (chunked for HTTP/1.1) even if
  // it ends while all of it is still buffered, without a flush to commit to that framing.
  virtual void streamBody() = 0;
  // Sends `count` bytes of the open file `fd` from `offset`, without copying through user space
  // where the connection allows. The handler must have set "Content-Length".
  virtual Task<error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) = 0;
  // sendFile() without sending anything: true when the bytes are taken, to go out with the
  // header when the answer ends (a small file, "Content-Length" set, not HEAD); false (nothing
  // taken) otherwise. What a handler that answers at once uses.
  virtual bool sendFileNow(int fd, std::uint64_t offset, std::uint64_t count) { return false; }
  // The answer cannot be completed (an upstream body broke off): it is not finished off as if
  // whole; the connection closes after what was already sent.
  virtual void abort() = 0;
  // True once the header block went out.
  virtual bool headerSent() const = 0;
};

} // namespace routegate::http
