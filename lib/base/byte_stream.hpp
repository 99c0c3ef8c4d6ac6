#pragma once
// The one vocabulary for bodies: what a body is read from and what it is written to. The
// server's request body and the client's answer body are sources, the answer writer is a sink;
// a request body the client sends is any source.
#include "lib/base/task.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace routegate {

// A body read once, front to back. A read of 0 bytes without a failure is its end.
class ByteSource {
public:
  virtual ~ByteSource() = default;
  virtual Task<IoResult> read(std::span<char> buf) = 0;
  // How many bytes it gives in all, when that is known before reading (a declared length).
  virtual std::optional<std::uint64_t> knownLength() const { return std::nullopt; }
  // True when the next read() completes without waiting for a peer: bytes, the end or a
  // failure are already here. False when unsure.
  virtual bool ready() { return false; }
};

// Where a body goes. Written bytes may be held until flush().
class ByteSink {
public:
  virtual ~ByteSink() = default;
  virtual Task<error_code> write(std::string_view bytes) = 0;
  // Sends what is held now.
  virtual Task<error_code> flush() = 0;
  // The body is of unknown length: it goes out framed as a stream even when it ends while all of
  // it is still held.
  virtual void streamBody() {}
  // What was written is not the whole body (its source broke off): it must not be presented as
  // whole. Nothing may be written after it.
  virtual void abort() = 0;
};

} // namespace routegate
