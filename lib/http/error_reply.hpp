#pragma once
// The plain-text error reply that every error answer of the service takes.
#include "lib/http/response_writer.hpp"

#include <string_view>

namespace routegate::http {

// Drops "Content-Length", sets "Content-Type: text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff", writes `status`, then `message` and one line feed.
Task<void> plainTextError(ResponseWriter& w, std::string_view message, int status);
// The same without waiting (ResponseWriter::writeNow): false, with nothing written, when the
// message is too long to be held.
bool plainTextErrorNow(ResponseWriter& w, std::string_view message, int status);

} // namespace routegate::http
