/*
 * Builds a plain-text error answer through one shared header step, then writes the body either
 * awaited or without waiting.
 */
#include "lib/http/error_reply.hpp"

#include "lib/base/block_pool.hpp"

#include <string>

namespace routegate::http {
namespace {

void writeErrorHeader(ResponseWriter& w, int status) {
  Fields& h = w.header();
  // A length set earlier for another body would misframe this one.
  h.erase("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
}

} // namespace

Task<void> plainTextError(ResponseWriter& w, std::string_view message, int status) {
  writeErrorHeader(w, status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  co_await w.write(body);
}

bool plainTextErrorNow(ResponseWriter& w, std::string_view message, int status) {
  // Counts the line feed, so a message of exactly answerBufferSize bytes is refused, before any
  // header changes.
  if (message.size() + 1 > answerBufferSize) return false;
  writeErrorHeader(w, status);
  return w.writeNow(message) && w.writeNow("\n");
}

} // namespace routegate::http
