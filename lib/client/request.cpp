#include "lib/client/request.hpp"

#include "lib/client/url_parse.hpp"
#include "lib/client/url_redact.hpp"

namespace routegate::client {

namespace {
constexpr std::string_view kOpParse = "parse";
} // namespace

Result<RequestUrl> parseRequestUrl(std::string_view url) {
  ParsedUrl parsed = parseUrl(url);
  if (parsed.fault)
    return Error{std::string(kOpParse), redactedUrlText(url, parsed.faultInFragment),
                 std::move(parsed.fault)};
  auto out = std::make_shared<boost::urls::url>(std::move(parsed.url));
  out->remove_fragment();
  return RequestUrl(std::move(out));
}

SharedTarget resolveOnce(const RequestUrl& url) {
  SharedTarget t;
  // Made off any loop: a plain allocation, kept for the life of the URL.
  auto made = std::make_shared<Target>();
  if (!resolveTarget(*url, *made)) t = std::move(made);
  return t;
}

Request newRequest(net::cancellation_slot cancel, std::string_view method, RequestUrl url,
                   ByteSource* body) {
  Request req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.body = body;
  req.cancel = cancel;
  return req;
}

Result<Request> newRequest(net::cancellation_slot cancel, std::string_view method,
                           std::string_view url, ByteSource* body) {
  auto parsed = parseRequestUrl(url);
  if (!parsed) return parsed.error();
  return newRequest(cancel, method, std::move(*parsed), body);
}

} // namespace routegate::client
