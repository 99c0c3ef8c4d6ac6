/*
 * Replaces the body-related fields, then the status and the message as a plain-text body, leaving
 * the fields a handler set otherwise in place.
 */
#include "lib/http/error_reply.hpp"

#include <string>

namespace routegate::http {

Task<void> plainTextError(ResponseWriter& w, std::string_view message, int status) {
  Fields& h = w.header();
  // A length meant for another body could cut this one short.
  h.erase("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  co_await w.write(body);
}

} // namespace routegate::http
