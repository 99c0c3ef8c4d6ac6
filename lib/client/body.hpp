#pragma once
// Body streams of the client: what a request reads its body from, and what an answer's body is
// read through.
#include "lib/base/task.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace routegate::client {

// The source of a request body, read once, front to back. 0 bytes without a failure is its end.
class BodySource {
public:
  virtual ~BodySource() = default;
  virtual Task<IoResult> read(std::span<char> buf) = 0;
  // The number of bytes the source gives in all, when it is known before reading (a declared
  // length). Only lets the client send the last chunk together with the last bytes; the body
  // still goes out chunked and is read to its end.
  virtual std::optional<std::uint64_t> knownLength() const { return std::nullopt; }
};

// An answer body. close() gives the connection back (when the body was read to its end) or
// drops it; it is called exactly once, by Response.
class ResponseBody {
public:
  virtual ~ResponseBody() = default;
  virtual Task<IoResult> read(std::span<char> buf) = 0;
  // True when the next read() completes without waiting for the peer: body bytes, the end or a
  // failure are already here. False when unsure.
  virtual bool ready() { return false; }
  virtual void close() = 0;
};

} // namespace routegate::client
