/*
 * Turns a method and a URL text into a Request. The text is screened for control characters,
 * parsed and stripped of its fragment; the result stays in a one-entry cache, from which each
 * request takes its own copy.
 */
#include "lib/client/request.hpp"

#include "lib/client/url_redact.hpp"

#include "lib/base/loop_caches.hpp"

#include <boost/url/parse.hpp>

namespace routegate::client {

namespace {
constexpr std::string_view kOpParse = "parse";

bool hasControlCharacter(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

} // namespace

Result<Request> newRequest(net::cancellation_slot cancel, std::string_view method,
                           std::string_view url, BodySource* body) {
  auto fail = [&](Cause cause) {
    return Error{std::string(kOpParse), redactedUrlText(url), std::move(cause)};
  };
  // On a loop, the URL parsed last is kept (LoopCaches): most requests cost a copy, not a parse.
  LoopCaches* caches = LoopCaches::current();
  ParsedUrlCache scratch;
  ParsedUrlCache& last = caches ? caches->lastUrl : scratch;
  // An empty text goes to the parser every time, as it would otherwise match a cache entry that
  // was never filled.
  if (url.empty() || url != last.text) {
    if (hasControlCharacter(url)) return fail(Cause(ClientErrc::controlCharacter));
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return fail(Cause(ClientErrc::badUrl, parsed.error()));
    last.url = *parsed;
    last.url.remove_fragment();
    // Stored only after the parse succeeded, so a refused text leaves the previous pair intact.
    last.text.assign(url);
  }
  Request req;
  req.method = std::string(method);
  req.url = last.url;
  req.body = body;
  req.cancel = cancel;
  return req;
}

} // namespace routegate::client
