#pragma once
// Transparent gzip: an answer body inflated as it is read, through bounded buffers.
#include "lib/client/body.hpp"

#include <memory>

namespace routegate::client {

// Reads `inner` as a gzip stream (one or more members). Corrupt or truncated data is a read
// failure; an empty body reads as empty.
std::unique_ptr<ResponseBody> makeGzipBody(std::unique_ptr<ResponseBody> inner);

} // namespace routegate::client
