#pragma once
// The answer writer: what a handler uses to answer. The server completes the answer ("Date",
// a sniffed "Content-Type", the body's framing) and drops the body of a HEAD answer.
#include "lib/base/byte_stream.hpp"
#include "lib/base/fields.hpp"
#include "lib/base/task.hpp"

#include <cstdint>
#include <string_view>

namespace routegate::http {

// A sink of body bytes (write, flush, streamBody, abort) with the answer's status and fields:
// bytes written collect in a 2048-byte buffer; when it fills, the header block and the buffered
// bytes go out. For HEAD, and statuses without a body, bytes are counted, not sent. abort():
// the answer is not finished off as if whole; the connection closes after what was sent.
class ResponseWriter : public ByteSink {
public:
  // The answer's fields; changes after the header block went out have no effect.
  virtual Fields& header() = 0;
  // Sets the status; only the first call counts. Writing body bytes without it means 200.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes without sending anything: true when they fit in what the buffer still
  // holds before the header block went out (they are taken as write() takes them), false when
  // they would have to go out now (nothing is taken). What a handler that answers at once uses.
  virtual bool writeNow(std::string_view bytes) { return false; }
  // Sends `count` bytes of the open file `fd` from `offset`, without copying through user space
  // where the connection allows. The handler must have set "Content-Length".
  virtual Task<error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) = 0;
  // sendFile() without sending anything: true when the bytes are taken, to go out with the
  // header when the answer ends (a small file, "Content-Length" set, not HEAD); false (nothing
  // taken) otherwise. What a handler that answers at once uses.
  virtual bool sendFileNow(int fd, std::uint64_t offset, std::uint64_t count) { return false; }
  // True once the header block went out.
  virtual bool headerSent() const = 0;
};

} // namespace routegate::http
