#pragma once
// A request for the client to send.
#include "lib/base/fields.hpp"
#include "lib/client/body.hpp"
#include "lib/client/result.hpp"
#include "lib/client/target.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/url/url.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace routegate::client {

// A URL parsed for requests, shared: a service sends its requests to one URL, parsed once.
using RequestUrl = std::shared_ptr<const boost::urls::url>;

struct Request {
  std::string method;
  RequestUrl url; // never null
  // `url`'s target when it was resolved once for it (resolveOnce); null: resolved per send.
  SharedTarget target;
  // Canonical names. "Host", "Content-Length", "Transfer-Encoding" and "Trailer" are not
  // written: the client frames the body itself.
  Fields header;
  // Not owned; null means no body (sent with "Content-Length: 0"). A body goes out chunked.
  ByteSource* body = nullptr;
  // When connected, a terminal cancellation abandons the exchange (also while its answer body
  // is read).
  net::cancellation_slot cancel;
};

// Parses `url` (an absolute URL or a reference; the scheme is checked when sending), without
// its fragment. The error has op "parse", the URL up to its first "#" (all of it when only the
// fragment is at fault) with the password redacted, and the fault as parseUrl() tells it.
Result<RequestUrl> parseRequestUrl(std::string_view url);

// The target of `url` for every request to it, or null when it does not resolve (each send
// then fails with why).
SharedTarget resolveOnce(const RequestUrl& url);

// A request to `url`, parsed before (never null).
Request newRequest(net::cancellation_slot cancel, std::string_view method, RequestUrl url,
                   ByteSource* body);
// A request to `url`, parsed here: parseRequestUrl's failures.
Result<Request> newRequest(net::cancellation_slot cancel, std::string_view method,
                           std::string_view url, ByteSource* body);

} // namespace routegate::client
