#include "lib/client/request.hpp"

#include "lib/client/url_redact.hpp"

#include <boost/url/parse.hpp>

namespace routegate::client {

namespace {
constexpr std::string_view kOpParse = "parse";
constexpr std::string_view kControlCharacter = "invalid control character in URL";

bool hasControlCharacter(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}
} // namespace

Result<Request> newRequest(net::cancellation_slot cancel, std::string_view method,
                           std::string_view url, BodySource* body) {
  auto fail = [&](std::string cause) {
    return Error{std::string(kOpParse), redactedUrlText(url), std::move(cause)};
  };
  if (hasControlCharacter(url)) return fail(std::string(kControlCharacter));
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return fail(parsed.error().message());
  Request req;
  req.method = std::string(method);
  req.url = *parsed;
  req.url.remove_fragment();
  req.body = body;
  req.cancel = cancel;
  return req;
}

} // namespace routegate::client
