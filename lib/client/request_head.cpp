#include "lib/client/request_head.hpp"

#include "lib/base/ascii.hpp"
#include "lib/base/base64.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace routegate::client {

namespace {

enum class Protocol { http1, http2 };

// Framed by the client itself or written by the rules below.
constexpr std::array<std::string_view, 5> kNeverCopied = {"Host", "User-Agent", "Content-Length",
                                                          "Transfer-Encoding", "Trailer"};
// Meaningful only for one HTTP/1.1 connection: HTTP/2 forbids them.
constexpr std::array<std::string_view, 4> kConnectionSpecific = {"Connection", "Keep-Alive",
                                                                 "Proxy-Connection", "Upgrade"};

bool among(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class FieldSink {
public:
  // `value` may view a temporary, as the Basic credentials do, so a sink must copy what it keeps
  // before returning.
  virtual void field(std::string_view name, std::string_view value) = 0;

protected:
  ~FieldSink() = default;
};

// Gives `out` the fields of the request in their order on the wire (canonical names); false
// with `error` set when a caller's field cannot be sent.
bool requestFields(Protocol protocol, const RequestHeadInput& in,
                   std::string_view proxyAuthorization, FieldSink& out, Cause& error, bool& gzip) {
  const Fields& header = in.header;
  if (const auto* ua = header.find("User-Agent")) {
    if (!ua->empty() && !ua->front().empty() && validFieldValue(ua->front()))
      out.field("User-Agent", ua->front());
  } else {
    out.field("User-Agent", kDefaultUserAgent);
  }
  if (in.hasBody) {
    if (protocol == Protocol::http1) out.field("Transfer-Encoding", "chunked");
  } else if (in.method == "POST" || in.method == "PUT" || in.method == "PATCH") {
    out.field("Content-Length", "0");
  }
  const bool ownAuthorization = header.get("Authorization").empty() && in.url.has_userinfo();
  if (ownAuthorization)
    out.field("Authorization", "Basic " + base64Encode(in.url.user() + ":" + in.url.password()));
  const bool ownProxyAuthorization = !proxyAuthorization.empty();
  if (ownProxyAuthorization) out.field("Proxy-Authorization", proxyAuthorization);

  for (const auto& [name, values] : header) {
    if (protocol == Protocol::http2) {
      if (name == "Te") {
        // The one value HTTP/2 allows.
        for (const auto& v : values)
          if (equalsIgnoreCase(trimSpaceTab(v), "trailers")) out.field("Te", "trailers");
        continue;
      }
      if (among(name, kConnectionSpecific)) continue;
    }
    if (among(name, kNeverCopied) || (ownAuthorization && name == "Authorization") ||
        (ownProxyAuthorization && name == "Proxy-Authorization"))
      continue;
    if (!isToken(name)) {
      error = Cause(ClientErrc::invalidFieldName, {}, name);
      return false;
    }
    for (const auto& v : values) {
      if (!validFieldValue(v)) {
        error = Cause(ClientErrc::invalidFieldValue, {}, name);
        return false;
      }
      out.field(name, v);
    }
  }
  if (header.get("Accept-Encoding").empty() && header.get("Range").empty() && in.method != "HEAD") {
    out.field("Accept-Encoding", "gzip");
    gzip = true;
  }
  return true;
}

// "/path?query" as the URL has them encoded; "/" for an empty path.
template <class Text> void appendTarget(Text& s, const boost::urls::url_view& url) {
  std::string_view path = url.encoded_path();
  if (path.empty() || path.front() != '/') s += '/';
  s += path;
  if (url.has_query()) {
    s += '?';
    s += url.encoded_query();
  }
}

} // namespace

Http1Head http1RequestHead(const RequestHeadInput& in, std::string_view hostField,
                           std::string_view absoluteScheme, std::string_view proxyAuthorization) {
  Http1Head h;
  BlockText& s = h.text;
  reserveBlock(s);
  s += in.method;
  s += ' ';
  if (!absoluteScheme.empty()) {
    s += absoluteScheme;
    s += "://";
    s += hostField;
  }
  appendTarget(s, in.url);
  s += " HTTP/1.1\r\nHost: ";
  s += hostField;
  s += "\r\n";

  struct Lines final : FieldSink {
    BlockText& s;
    explicit Lines(BlockText& text) : s(text) {}
    void field(std::string_view name, std::string_view value) override {
      s += name;
      s += ": ";
      s += value;
      s += "\r\n";
    }
  } lines(s);
  if (!requestFields(Protocol::http1, in,
                     absoluteScheme.empty() ? std::string_view() : proxyAuthorization, lines,
                     h.error, h.gzip))
    return h;
  s += "\r\n";
  h.keepAlive = !in.header.hasToken("Connection", "close");
  h.expectContinue = in.hasBody && equalsIgnoreCase(in.header.get("Expect"), "100-continue");
  return h;
}

H2RequestHead h2RequestHead(std::string_view method, const boost::urls::url_view& url,
                            std::string_view authority, const Fields& header, bool hasBody) {
  H2RequestHead h;
  auto& f = h.fields;
  f.reserve(header.size() + 8);
  std::string path;
  appendTarget(path, url);
  f.push_back({":method", std::string(method)});
  f.push_back({":scheme", "https"});
  f.push_back({":authority", std::string(authority)});
  f.push_back({":path", std::move(path)});

  struct Lowered final : FieldSink {
    std::vector<H2Field>& f;
    explicit Lowered(std::vector<H2Field>& fields) : f(fields) {}
    void field(std::string_view name, std::string_view value) override {
      f.push_back({toLowerAscii(name), std::string(value)});
    }
  } lowered(f);
  requestFields(Protocol::http2, RequestHeadInput{method, url, header, hasBody}, {}, lowered,
                h.error, h.gzip);
  return h;
}

} // namespace routegate::client
