#include "lib/client/request.hpp"

#include "lib/client/url_redact.hpp"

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

Result<RequestUrl> parseRequestUrl(std::string_view url) {
  auto fail = [&](Cause cause) {
    return Error{std::string(kOpParse), redactedUrlText(url), std::move(cause)};
  };
  if (hasControlCharacter(url)) return fail(Cause(ClientErrc::controlCharacter));
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return fail(Cause(ClientErrc::badUrl, parsed.error()));
  auto out = std::make_shared<boost::urls::url>(*parsed);
  out->remove_fragment();
  return RequestUrl(std::move(out));
}

Request newRequest(net::cancellation_slot cancel, std::string_view method, RequestUrl url,
                   BodySource* body) {
  Request req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.body = body;
  req.cancel = cancel;
  return req;
}

Result<Request> newRequest(net::cancellation_slot cancel, std::string_view method,
                           std::string_view url, BodySource* body) {
  auto parsed = parseRequestUrl(url);
  if (!parsed) return parsed.error();
  return newRequest(cancel, method, std::move(*parsed), body);
}

} // namespace routegate::client
