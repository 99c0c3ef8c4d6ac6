#pragma once
// Body streams of the client: a request reads its body from any ByteSource (read once, front to
// back; its known length only lets the client send the last chunk together with the last bytes,
// the body still goes out chunked and is read to its end), and an answer's body is a source too.
#include "lib/base/byte_stream.hpp"

namespace routegate::client {

// An answer body. close() gives the connection back (when the body was read to its end) or
// drops it; it is called exactly once, by Response.
class ResponseBody : public ByteSource {
public:
  virtual void close() = 0;
};

} // namespace routegate::client
