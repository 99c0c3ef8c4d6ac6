#pragma once
// Body streams of the client: what a request reads its body from, and what an answer's body is
// read through.
#include "lib/http/io.hpp"

#include <span>

namespace routegate::client {

// The source of a request body, read once, front to back. 0 bytes without a failure is its end.
class BodySource {
public:
  virtual ~BodySource() = default;
  virtual Task<IoResult> read(std::span<char> buf) = 0;
};

// An answer body. close() gives the connection back (when the body was read to its end) or
// drops it; it is called exactly once, by Response.
class ResponseBody {
public:
  virtual ~ResponseBody() = default;
  virtual Task<IoResult> read(std::span<char> buf) = 0;
  virtual void close() = 0;
};

} // namespace routegate::client
