#pragma once
// Transparent gzip: an answer body inflated as it is read, through bounded buffers.
#include "lib/base/fields.hpp"
#include "lib/client/body.hpp"
#include "lib/client/response.hpp"

#include <memory>

namespace routegate::client {

// Reads `inner` as a gzip stream (one or more members). Corrupt or truncated data is a read
// failure; an empty body reads as empty.
std::unique_ptr<ResponseBody> makeGzipBody(std::unique_ptr<ResponseBody> inner);

// The answer as the caller gets it: a gzip body that the client asked for itself is inflated
// (and its "Content-Encoding" and "Content-Length" dropped).
Response answerOf(int status, Fields fields, std::unique_ptr<ResponseBody> body, bool askedForGzip);

} // namespace routegate::client
