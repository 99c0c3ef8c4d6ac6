#include "lib/client/request.hpp"

#include "lib/client/url_parse.hpp"
#include "lib/client/url_redact.hpp"

#include "lib/base/loop_caches.hpp"

namespace routegate::client {

namespace {
constexpr std::string_view kOpParse = "parse";
} // namespace

Result<Request> newRequest(net::cancellation_slot cancel, std::string_view method,
                           std::string_view url, BodySource* body) {
  // On a loop, the URL parsed last is kept (LoopCaches): most requests cost a copy, not a parse.
  LoopCaches* caches = LoopCaches::current();
  ParsedUrlCache scratch;
  ParsedUrlCache& last = caches ? caches->lastUrl : scratch;
  if (url.empty() || url != last.text) {
    ParsedUrl parsed = parseUrl(url);
    if (parsed.fault)
      return Error{std::string(kOpParse), redactedUrlText(url, parsed.faultInFragment),
                   std::move(parsed.fault)};
    last.url = std::move(parsed.url);
    last.url.remove_fragment();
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
