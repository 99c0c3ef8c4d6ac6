#include "lib/client/request_head.hpp"

#include "lib/base/ascii.hpp"
#include "lib/base/base64.hpp"
#include "lib/client/client.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace routegate::client {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

H2RequestHead headFor(std::string_view method, std::string_view url, const Pairs& fields,
                      bool hasBody) {
  Fields header;
  for (const auto& [k, v] : fields)
    header.add(k, v);
  auto u = boost::urls::parse_uri(url);
  EXPECT_TRUE(u) << url;
  return h2RequestHead(method, *u, "engine:8443", header, hasBody);
}

Pairs pairsOf(const H2RequestHead& h) {
  Pairs out;
  for (const auto& f : h.fields)
    out.emplace_back(f.name, f.value);
  return out;
}

std::vector<std::string> valuesOf(const H2RequestHead& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& f : h.fields)
    if (f.name == name) out.push_back(f.value);
  return out;
}

TEST(H2RequestHead, PseudoHeadersThenTheCopiedFieldsWithoutConnectionSpecificOnes) {
  H2RequestHead h = headFor("POST", "https://u%40x:p%3Aw@engine:8443/route?json=1",
                            {{"Cookie", "a=1"},
                             {"Cookie", "b=2"},
                             {"Connection", "keep-alive"},
                             {"Keep-Alive", "5"},
                             {"Proxy-Connection", "x"},
                             {"Transfer-Encoding", "chunked"},
                             {"Upgrade", "h2c"},
                             {"Host", "h"},
                             {"Content-Length", "40"},
                             {"Trailer", "X"},
                             {"Te", "gzip"},
                             {"Expect", "100-continue"},
                             {"X-Custom", "v"}},
                            true);
  EXPECT_FALSE(h.error) << h.error.text();
  EXPECT_TRUE(h.gzip);
  EXPECT_EQ(pairsOf(h), (Pairs{{":method", "POST"},
                               {":scheme", "https"},
                               {":authority", "engine:8443"},
                               {":path", "/route?json=1"},
                               {"user-agent", std::string(kDefaultUserAgent)},
                               {"authorization", "Basic " + base64Encode("u@x:p:w")},
                               {"cookie", "a=1"},
                               {"cookie", "b=2"},
                               {"expect", "100-continue"},
                               {"x-custom", "v"},
                               {"accept-encoding", "gzip"}}));
}

// The same rules as the HTTP/1.1 head, one field at a time.
TEST(H2RequestHead, FieldRules) {
  struct Case {
    std::string what;
    std::string method;
    std::string url;
    Pairs fields;
    bool hasBody;
    std::string name;
    std::vector<std::string> values;
  } cases[] = {
      {"TE only as trailers",
       "GET",
       "https://e/",
       {{"Te", " Trailers "}, {"Te", "gzip"}},
       false,
       "te",
       {"trailers"}},
      {"default agent",
       "GET",
       "https://e/",
       {},
       false,
       "user-agent",
       {std::string(kDefaultUserAgent)}},
      {"empty agent: none", "GET", "https://e/", {{"User-Agent", ""}}, false, "user-agent", {}},
      {"first agent",
       "GET",
       "https://e/",
       {{"User-Agent", "a"}, {"User-Agent", "b"}},
       false,
       "user-agent",
       {"a"}},
      {"POST without body", "POST", "https://e/", {}, false, "content-length", {"0"}},
      {"POST with body", "POST", "https://e/", {}, true, "content-length", {}},
      {"GET without body", "GET", "https://e/", {}, false, "content-length", {}},
      {"own Accept-Encoding",
       "GET",
       "https://e/",
       {{"Accept-Encoding", "br"}},
       false,
       "accept-encoding",
       {"br"}},
      {"Range: no gzip",
       "GET",
       "https://e/",
       {{"Range", "bytes=0-"}},
       false,
       "accept-encoding",
       {}},
      {"HEAD: no gzip", "HEAD", "https://e/", {}, false, "accept-encoding", {}},
      {"given Authorization wins",
       "GET",
       "https://u:p@e/",
       {{"Authorization", "Bearer t"}},
       false,
       "authorization",
       {"Bearer t"}},
      {"empty path", "GET", "https://e", {}, false, ":path", {"/"}},
      {"query kept encoded",
       "GET",
       "https://e/a%20b?x=%2F&y",
       {},
       false,
       ":path",
       {"/a%20b?x=%2F&y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    H2RequestHead h = headFor(c.method, c.url, c.fields, c.hasBody);
    EXPECT_FALSE(h.error) << h.error.text();
    EXPECT_EQ(valuesOf(h, c.name), c.values);
  }
  EXPECT_FALSE(headFor("GET", "https://e/", {{"Accept-Encoding", "br"}}, false).gzip);
}

TEST(H2RequestHead, InvalidFieldsRefuseTheRequest) {
  struct Case {
    Pairs fields;
    std::string error;
  } cases[] = {
      {{{"X-Evil", "a\r\nInjected: 1"}}, R"(invalid header field value for "X-Evil")"},
      {{{"Bad Name", "v"}}, R"(invalid header field name "Bad Name")"},
  };
  for (const auto& c : cases) {
    H2RequestHead h = headFor("POST", "https://e/", c.fields, false);
    EXPECT_EQ(h.error.text(), c.error);
  }
}

// The fields of an HTTP/1.1 head after its request line, names lower-cased.
Pairs http1Fields(const Http1Head& h) {
  Pairs out;
  std::string_view text = h.text;
  std::size_t at = text.find("\r\n") + 2;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == at) break;
    std::string_view line = text.substr(at, end - at);
    std::size_t colon = line.find(": ");
    out.emplace_back(toLowerAscii(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    at = end + 2;
  }
  return out;
}

Http1Head http1For(std::string_view method, std::string_view url, const Pairs& fields, bool hasBody,
                   std::string_view absoluteScheme = {}, std::string_view proxyAuthorization = {}) {
  Fields header;
  for (const auto& [k, v] : fields)
    header.add(k, v);
  auto u = boost::urls::parse_uri(url);
  EXPECT_TRUE(u) << url;
  return http1RequestHead(RequestHeadInput{method, *u, header, hasBody}, "engine:8443",
                          absoluteScheme, proxyAuthorization);
}

// One set of rules: both protocols carry the same fields, in the same order, but for what
// each frames itself (Host and Transfer-Encoding; the pseudo-header fields).
TEST(RequestHead, BothProtocolsCarryTheSameFields) {
  struct Case {
    std::string method;
    std::string url;
    Pairs fields;
    bool hasBody;
  } cases[] = {
      {"POST",
       "https://u%40x:p%3Aw@engine:8443/route",
       {{"Cookie", "a=1"}, {"X-Custom", "v"}},
       true},
      {"POST", "https://engine:8443/route", {}, false},
      {"PUT", "https://engine:8443/", {{"User-Agent", ""}}, false},
      {"GET",
       "https://u:p@engine:8443/",
       {{"Authorization", "Bearer t"}, {"Range", "bytes=0-"}},
       false},
      {"GET",
       "https://engine:8443/",
       {{"User-Agent", "a"}, {"User-Agent", "b"}, {"Accept-Encoding", "br"}},
       false},
      {"HEAD", "https://engine:8443/", {{"Expect", "100-continue"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    Http1Head one = http1For(c.method, c.url, c.fields, c.hasBody);
    H2RequestHead two = headFor(c.method, c.url, c.fields, c.hasBody);
    ASSERT_FALSE(one.error) << one.error.text();
    ASSERT_FALSE(two.error) << two.error.text();
    Pairs h1 = http1Fields(one);
    std::erase_if(
        h1, [](const auto& f) { return f.first == "host" || f.first == "transfer-encoding"; });
    Pairs h2 = pairsOf(two);
    std::erase_if(h2, [](const auto& f) { return f.first.front() == ':'; });
    EXPECT_EQ(h1, h2);
    EXPECT_EQ(one.gzip, two.gzip);
  }
}

std::vector<std::string> valuesOf(const Http1Head& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : http1Fields(h))
    if (n == name) out.push_back(v);
  return out;
}

TEST(RequestHead, Http1LineFramingAndProxyForm) {
  Http1Head origin =
      http1For("POST", "http://engine:8443/a%20b?x=1", {{"Proxy-Authorization", "mine"}}, true);
  EXPECT_TRUE(origin.text.starts_with("POST /a%20b?x=1 HTTP/1.1\r\nHost: engine:8443\r\n"))
      << origin.text;
  EXPECT_EQ(valuesOf(origin, "transfer-encoding"), std::vector<std::string>{"chunked"});
  EXPECT_EQ(valuesOf(origin, "proxy-authorization"), std::vector<std::string>{"mine"});
  EXPECT_TRUE(origin.text.ends_with("\r\n\r\n"));

  // Through a proxy in absolute form, its own credentials replace the caller's.
  Http1Head absolute = http1For("GET", "http://engine:8443/", {{"Proxy-Authorization", "mine"}},
                                false, "http", "Basic cHJveHk=");
  EXPECT_TRUE(absolute.text.starts_with("GET http://engine:8443/ HTTP/1.1\r\n")) << absolute.text;
  EXPECT_EQ(valuesOf(absolute, "proxy-authorization"), std::vector<std::string>{"Basic cHJveHk="});

  EXPECT_TRUE(origin.keepAlive);
  EXPECT_FALSE(
      http1For("GET", "http://e/", {{"Connection", "keep-alive, Close"}}, false).keepAlive);
  EXPECT_TRUE(http1For("POST", "http://e/", {{"Expect", "100-Continue"}}, true).expectContinue);
  EXPECT_FALSE(http1For("POST", "http://e/", {{"Expect", "100-continue"}}, false).expectContinue);
  EXPECT_EQ(http1For("GET", "http://e/", {{"X-Evil", "a\r\nInjected: 1"}}, false).error.text(),
            R"(invalid header field value for "X-Evil")");
}

} // namespace
} // namespace routegate::client
