#pragma once
// The header block of a request sent over HTTP/2: the same fields the HTTP/1.1 head carries,
// under pseudo-header fields and without the connection-specific ones HTTP/2 forbids.
#include "lib/base/fields.hpp"

#include <boost/url/url_view.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace routegate::client {

struct H2Field {
  std::string name; // lower case
  std::string value;
};

struct H2RequestHead {
  std::vector<H2Field> fields; // pseudo-header fields first
  std::string error;           // a copied field that cannot be sent; nothing may go out
  bool gzip = false;           // the client asked for gzip itself
};

// `authority` is host and port as the "Host" field would carry them; `hasBody` tells whether
// DATA frames follow.
H2RequestHead h2RequestHead(std::string_view method, const boost::urls::url_view& url,
                            std::string_view authority, const http::Fields& header, bool hasBody);

} // namespace routegate::client
