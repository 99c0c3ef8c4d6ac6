#pragma once
// Copies a body from a source to a sink as it arrives, with the rules of a relay: the first
// bytes are held (so that a short body leaves whole, with a length, and its type can be sniffed),
// bytes wait in the sink only while more are already here, and a body that broke off ends cut.
#include "lib/base/byte_stream.hpp"

#include <cstddef>

namespace routegate {

struct PipeRules {
  // The first bytes are held up to this many, waiting for them if need be. A body shorter than
  // that, whole by then, is written as it is; any other goes out as a stream (streamBody()).
  std::size_t holdFirst = 0;
};

enum class PipeEnd {
  whole,        // the source ended and every byte was written
  sourceFailed, // the source broke off: what came before it was written, then the sink aborted
  sinkFailed,   // a write or flush failed: the sink aborted
};

Task<PipeEnd> pipe(ByteSource& source, ByteSink& sink, PipeRules rules = {});

} // namespace routegate
