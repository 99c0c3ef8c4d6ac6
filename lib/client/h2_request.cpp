/*
 * Builds the field list in one pass: the pseudo-header fields, then fields derived from the method
 * and URL, then the caller's own fields in lower case. The first copied field that fails
 * validation ends the work with `error` set and the list incomplete. Names are compared exactly,
 * so `header` has to hold them in canonical form.
 */
#include "lib/client/h2_request.hpp"

#include "lib/base/ascii.hpp"
#include "lib/base/base64.hpp"
#include "lib/base/quote.hpp"
#include "lib/client/client.hpp"
#include "lib/client/field_value.hpp"

#include <algorithm>
#include <array>

namespace routegate::client {

namespace {

// Framed by HTTP/2 itself, meaningful only for one HTTP/1.1 connection, or written separately.
constexpr std::array<std::string_view, 10> kNotCopied = {
    "Host",    "User-Agent", "Content-Length", "Transfer-Encoding", "Trailer",
    "Connection", "Keep-Alive", "Proxy-Connection", "Upgrade", "Te"};

bool notCopied(std::string_view name) {
  return std::find(kNotCopied.begin(), kNotCopied.end(), name) != kNotCopied.end();
}

} // namespace

H2RequestHead h2RequestHead(std::string_view method, const boost::urls::url_view& url,
                            std::string_view authority, const http::Fields& header, bool hasBody) {
  H2RequestHead h;
  auto& f = h.fields;
  // The 8 covers what is added here: four pseudo-header fields, user-agent, content-length,
  // authorization and accept-encoding.
  f.reserve(header.size() + 8);
  std::string path;
  std::string_view encodedPath = url.encoded_path();
  // HTTP/2 wants a path that is not empty: a URL without one and with the query a=1 gives "/?a=1".
  if (encodedPath.empty() || encodedPath.front() != '/') path += '/';
  path += encodedPath;
  if (url.has_query()) {
    path += '?';
    path += url.encoded_query();
  }
  f.push_back({":method", std::string(method)});
  f.push_back({":scheme", "https"});
  f.push_back({":authority", std::string(authority)});
  f.push_back({":path", std::move(path)});

  if (const auto* ua = header.find("User-Agent")) {
    // A User-Agent that is present but empty suppresses the field; only its absence brings in the
    // default.
    if (!ua->empty() && !ua->front().empty() && validFieldValue(ua->front()))
      f.push_back({"user-agent", ua->front()});
  } else {
    f.push_back({"user-agent", std::string(kDefaultUserAgent)});
  }
  if (!hasBody && (method == "POST" || method == "PUT" || method == "PATCH"))
    f.push_back({"content-length", "0"});
  // An empty Authorization counts as unset: the URL's credentials take its place, and the loop
  // below skips the empty one so that two do not go out.
  bool ownAuthorization = header.get("Authorization").empty() && url.has_userinfo();
  if (ownAuthorization)
    f.push_back({"authorization", "Basic " + base64Encode(url.user() + ":" + url.password())});

  for (const auto& [name, values] : header) {
    if (name == "Te") {
      // The one value HTTP/2 allows.
      for (const auto& v : values)
        if (equalsIgnoreCase(trimSpaceTab(v), "trailers")) f.push_back({"te", "trailers"});
      continue;
    }
    if (notCopied(name) || (ownAuthorization && name == "Authorization")) continue;
    if (!http::isToken(name)) {
      h.error = std::string(kInvalidFieldName) + quote(name);
      return h;
    }
    std::string lower = toLowerAscii(name);
    for (const auto& v : values) {
      if (!validFieldValue(v)) {
        h.error = std::string(kInvalidFieldValue) + quote(name);
        return h;
      }
      f.push_back({lower, v});
    }
  }
  // A Range would count bytes of the compressed form, and the answer to HEAD has no body to
  // unpack, so neither asks for gzip.
  if (header.get("Accept-Encoding").empty() && header.get("Range").empty() && method != "HEAD") {
    f.push_back({"accept-encoding", "gzip"});
    h.gzip = true;
  }
  return h;
}

} // namespace routegate::client
