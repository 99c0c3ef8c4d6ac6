#pragma once
// The header block of a request, by one set of rules for HTTP/1.1 and HTTP/2 alike: the agent,
// "Content-Length: 0" for an empty POST, PUT or PATCH, Authorization from the URL's user
// information, the caller's fields that may be sent, and gzip offered unless the caller asked
// for an encoding or a range (or the method is HEAD). Each protocol then writes the fields its
// own way.
#include "lib/base/block_pool.hpp"
#include "lib/base/fields.hpp"
#include "lib/client/error.hpp"

#include <boost/url/url_view.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace routegate::client {

// The agent text sent when the request has no "User-Agent" field.
inline constexpr std::string_view kDefaultUserAgent = "routegate/" ROUTEGATE_VERSION;

struct RequestHeadInput {
  std::string_view method;
  boost::urls::url_view url;
  const Fields& header; // canonical names
  bool hasBody = false; // body bytes follow the head
};

// An HTTP/1.1 head ready for the wire.
struct Http1Head {
  BlockText text;
  Cause error;           // a field that cannot be sent; nothing may go out
  bool gzip = false;     // the client asked for gzip itself
  bool keepAlive = true; // false when the caller's fields ask to close
  bool expectContinue = false;
};

// `hostField` is host and port as the "Host" field carries them. Through a proxy in absolute
// form, `absoluteScheme` is the target's scheme and `proxyAuthorization` what the proxy wants.
Http1Head http1RequestHead(const RequestHeadInput& in, std::string_view hostField,
                           std::string_view absoluteScheme = {},
                           std::string_view proxyAuthorization = {});

struct H2Field {
  std::string name; // lower case
  std::string value;
};

// The HTTP/2 header block: pseudo-header fields first, then the same fields the HTTP/1.1 head
// carries but for the connection-specific ones HTTP/2 forbids.
struct H2RequestHead {
  std::vector<H2Field> fields;
  Cause error;       // a field that cannot be sent; nothing may go out
  bool gzip = false; // the client asked for gzip itself
};

// `authority` is host and port as the "Host" field would carry them; `hasBody` tells whether
// DATA frames follow.
H2RequestHead h2RequestHead(std::string_view method, const boost::urls::url_view& url,
                            std::string_view authority, const Fields& header, bool hasBody);

} // namespace routegate::client
