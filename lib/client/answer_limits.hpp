#pragma once
// Limits on what an upstream's answer may hold, the same over HTTP/1.1 and HTTP/2.
#include <cstddef>

namespace routegate::client {

// A bigger answer header block is malformed (HTTP/2 counts 32 bytes more per field).
inline constexpr std::size_t kAnswerHeaderLimit = 1 << 20;

} // namespace routegate::client
