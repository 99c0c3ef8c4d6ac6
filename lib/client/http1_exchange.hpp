#pragma once
// The HTTP/1.1 exchange on a connection: the request head and chunked body on the wire, the
// answer header parsed from a bounded buffer, the answer body read through the parser. The
// client's Beast templates are instantiated here only.
#include "lib/client/hop.hpp"
#include "lib/client/request_head.hpp"
#include "lib/client/wire.hpp"

#include <memory>

namespace routegate::client {

// One answer header: the final status, 100 for a "100 Continue" when asked to stop there, or
// a failure (`malformed` set when the answer was).
struct AnswerHead {
  int status = 0;
  error_code ec;
  Cause malformed;
};

// Reads one answer header; skips interim answers except a "100 Continue" when `stopAt100`.
// For `head` (a HEAD request or a CONNECT) no body is expected.
Task<AnswerHead> readAnswerHead(Wire& w, bool head, bool stopAt100);

// Sends the request on the connection of `w` and reads the header of its answer.
Task<HopOutcome> exchangeHttp1(std::unique_ptr<Wire> w, const Hop& hop, const Http1Head& head);

} // namespace routegate::client
