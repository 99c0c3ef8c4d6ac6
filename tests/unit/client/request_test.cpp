#include "lib/client/request.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace routegate::client {
namespace {

std::string parseMessage(const std::string& url) {
  auto req = newRequest({}, "POST", url, nullptr);
  if (req) return "parsed as " + std::string(req->url->buffer());
  EXPECT_EQ(req.error().op, "parse");
  return req.error().message();
}

// Every shape of a URL text that is no URL, with the message an operator reads. A port is digits
// only, and the authority runs to the first "/", "?" or "#": the URL library reads some of these
// as a shorter authority and the rest as the path, and would send the request elsewhere.
TEST(ClientRequest, UnparsableUrlMessages) {
  struct Case {
    std::string url;
    std::string message;
  } cases[] = {
      // The port.
      {"http://engine:80a/route",
       R"(parse "http://engine:80a/route": invalid port ":80a" after host)"},
      {"http://engine:a80/route",
       R"(parse "http://engine:a80/route": invalid port ":a80" after host)"},
      {"http://engine:+80/route",
       R"(parse "http://engine:+80/route": invalid port ":+80" after host)"},
      {"http://engine:-80/route",
       R"(parse "http://engine:-80/route": invalid port ":-80" after host)"},
      {"http://engine:80:1/route",
       R"(parse "http://engine:80:1/route": invalid port ":80:1" after host)"},
      {"http://engine::80/route",
       R"(parse "http://engine::80/route": invalid port "::80" after host)"},
      {"http://engine:0x50/route",
       R"(parse "http://engine:0x50/route": invalid port ":0x50" after host)"},
      {"http://engine:8%30/route",
       R"(parse "http://engine:8%30/route": invalid port ":8%30" after host)"},
      {"http://engine:80.5/route",
       R"(parse "http://engine:80.5/route": invalid port ":80.5" after host)"},
      {"http://engine:80a", R"(parse "http://engine:80a": invalid port ":80a" after host)"},
      {"http://engine:80a?x=1", R"(parse "http://engine:80a?x=1": invalid port ":80a" after host)"},
      {"http://engine:80a/route#frag",
       R"(parse "http://engine:80a/route": invalid port ":80a" after host)"},
      {"https://engine:443x/route",
       R"(parse "https://engine:443x/route": invalid port ":443x" after host)"},
      {"http://1.2.3.4:80a/", R"(parse "http://1.2.3.4:80a/": invalid port ":80a" after host)"},
      {"http://[::1]:80a/route",
       R"(parse "http://[::1]:80a/route": invalid port ":80a" after host)"},
      {"http://[::1]:+80/route",
       R"(parse "http://[::1]:+80/route": invalid port ":+80" after host)"},
      {"http://::1/route", R"(parse "http://::1/route": invalid port "::1" after host)"},
      {"//engine:80a/route", R"(parse "//engine:80a/route": invalid port ":80a" after host)"},
      {"http://u:secret@engine:80a/route",
       R"(parse "http://u:***@engine:80a/route": invalid port ":80a" after host)"},
      // A password with a "?" ends the authority inside the password: its text stays hidden.
      {"http://u:se?cret@engine/route",
       R"(parse "http://u:***@engine/route": invalid port after host)"},
      // Right after the host.
      {"http://[::1]x/route",
       R"(parse "http://[::1]x/route": invalid character "x" after host "[::1]")"},
      {"http://[::1]]/route",
       R"(parse "http://[::1]]/route": invalid character "]" after host "[::1]")"},
      // The user information.
      {"http://u@v@engine/route",
       R"(parse "http://u@v@engine/route": invalid character "@" in user information)"},
      {"http://u:p@ss@engine/route",
       R"(parse "http://u:***@engine/route": invalid character in user information)"},
      {"http://u[1]@engine/",
       R"(parse "http://u[1]@engine/": invalid character "[" in user information)"},
      {"http://u%zz:pw@engine/", R"(parse "http://u%zz:***@engine/": invalid URL escape "%zz")"},
      {"http://u:p%zz@engine/",
       R"(parse "http://u:***@engine/": invalid URL escape in user information)"},
      // The host.
      {"http://engine^/route",
       R"(parse "http://engine^/route": invalid character "^" in host "engine^")"},
      {"http://eng ine/route",
       R"(parse "http://eng ine/route": invalid character " " in host "eng ine")"},
      {"http://engine\\/route",
       R"(parse "http://engine\\/route": invalid character "\\" in host "engine\\")"},
      {"http://engine[1]/",
       R"(parse "http://engine[1]/": invalid character "[" in host "engine[1]")"},
      {"http://\xc3\xa9/route",
       "parse \"http://\xc3\xa9/route\": invalid character \"\xc3\xa9\" in "
       "host \"\xc3\xa9\""},
      {"http://engine%zz/route", R"(parse "http://engine%zz/route": invalid URL escape "%zz")"},
      {"http://[::1/route", R"(parse "http://[::1/route": missing "]" in host "[::1")"},
      {"http://[::1.2.3.4x]/",
       R"(parse "http://[::1.2.3.4x]/": invalid IPv6 address "[::1.2.3.4x]")"},
      {"http://[fe80::1%25eth0]/",
       R"(parse "http://[fe80::1%25eth0]/": invalid IPv6 address "[fe80::1%25eth0]")"},
      {"http://[v1.x]:8x/", R"(parse "http://[v1.x]:8x/": invalid port ":8x" after host)"},
      {"http://[vz.x]/", R"(parse "http://[vz.x]/": invalid IP literal "[vz.x]")"},
      // The scheme.
      {" http://engine/route",
       R"(parse " http://engine/route": invalid character " " in scheme " http")"},
      {"h ttp://engine/route",
       R"(parse "h ttp://engine/route": invalid character " " in scheme "h ttp")"},
      {"1http://engine/route",
       R"(parse "1http://engine/route": invalid character "1" in scheme "1http")"},
      {":80/route", R"(parse ":80/route": missing protocol scheme)"},
      // Escapes.
      {"http://engine/%zz", R"(parse "http://engine/%zz": invalid URL escape "%zz")"},
      {"http://engine/%2", R"(parse "http://engine/%2": invalid URL escape "%2")"},
      {"http://engine/a%", R"(parse "http://engine/a%": invalid URL escape "%")"},
      {"http://engine/?a%zz", R"(parse "http://engine/?a%zz": invalid URL escape "%zz")"},
      // Path and query.
      {"http://engine/route ",
       R"(parse "http://engine/route ": invalid character " " in path "/route ")"},
      {"http://engine/a|b", R"(parse "http://engine/a|b": invalid character "|" in path "/a|b")"},
      {"http://engine/a[b]",
       R"(parse "http://engine/a[b]": invalid character "[" in path "/a[b]")"},
      {"http://engine/a\"b",
       R"(parse "http://engine/a\"b": invalid character "\"" in path "/a\"b")"},
      {"http://engine/?a b", R"(parse "http://engine/?a b": invalid character " " in query "a b")"},
      {"http://engine/?a[]=1",
       R"(parse "http://engine/?a[]=1": invalid character "[" in query "a[]=1")"},
      // Only the fragment at fault: the whole text is shown.
      {"http://engine/#a b",
       R"(parse "http://engine/#a b": invalid character " " in fragment "a b")"},
      {"http://engine/#a#b",
       R"(parse "http://engine/#a#b": invalid character "#" in fragment "a#b")"},
      {"http://u:pw@engine/#%zz", R"(parse "http://u:***@engine/#%zz": invalid URL escape "%zz")"},
      {"http://engine/x#fr\tag",
       R"(parse "http://engine/x#fr\tag": invalid control character in URL)"},
      // A control character anywhere else.
      {"http://u:pw@engine\t/x#frag",
       R"(parse "http://u:***@engine\t/x": invalid control character in URL)"},
      {"http://engine:80\x7f/x",
       R"(parse "http://engine:80\x7f/x": invalid control character in URL)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseMessage(c.url), c.message) << c.url;
}

// Texts that are URLs keep parsing, the odd ones included; what is wrong with them shows when
// they are sent.
TEST(ClientRequest, UrlsThatParse) {
  struct Case {
    std::string url;
    std::string host; // as written
    std::string port;
    std::string path;
  } cases[] = {
      {"http://engine:8002/route?x=1#frag", "engine", "8002", "/route"},
      {"valhalla:8002/route", "", "", "8002/route"}, // the host read as the scheme
      {"http://engine:/route", "engine", "", "/route"},
      {"http://engine:99999/route", "engine", "99999", "/route"},
      {"http://engine:80", "engine", "80", ""},
      {"http://[::1]:8002/route", "[::1]", "8002", "/route"},
      {"http://u:p%40ss@engine/route", "engine", "", "/route"},
      {"http://engine/a:b@c/?q=/?:@", "engine", "", "/a:b@c/"},
      {"http://engine%41/route", "engine%41", "", "/route"},
      // A name that begins like an IPv4 address is a name, not an address and a path.
      {"http://10.0.0.1.nip.io:8002/route", "10.0.0.1.nip.io", "8002", "/route"},
      {"http://1.2.3.4.5/route", "1.2.3.4.5", "", "/route"},
      {"http://u:pw@1.2.3.4-x:81/route?q#f", "1.2.3.4-x", "81", "/route"},
      {"http://1.2.3.4x", "1.2.3.4x", "", ""},
      {"//1.2.3.4.5:81?q", "1.2.3.4.5", "81", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto req = newRequest({}, "POST", c.url, nullptr);
    ASSERT_TRUE(req) << req.error().message();
    EXPECT_EQ(std::string(req->url->encoded_host()), c.host);
    EXPECT_EQ(std::string(req->url->port()), c.port);
    EXPECT_EQ(std::string(req->url->encoded_path()), c.path);
  }
  auto named = newRequest({}, "POST", "http://u:pw@1.2.3.4-x:81/route?q#f", nullptr);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->url->host_type(), boost::urls::host_type::name);
  EXPECT_EQ(named->url->buffer(), "http://u:pw@1.2.3.4-x:81/route?q");
}

// The authority as RFC 3986 delimits it: after "//" at the start or right after the scheme, up
// to the first "/", "?" or "#".
std::optional<std::string_view> delimitedAuthority(std::string_view t) {
  t = t.substr(0, t.find('#'));
  std::size_t first = t.find_first_of(":/?");
  std::size_t pos = first != std::string_view::npos && t[first] == ':' ? first + 1 : 0;
  if (t.substr(pos, 2) != "//") return std::nullopt;
  std::string_view rest = t.substr(pos + 2);
  return rest.substr(0, rest.find_first_of("/?"));
}

// Every short text over the characters that delimit a URL. One that parses keeps its text byte
// for byte and its authority as delimited; one that the URL library reads with that authority
// parses; one refused is told by its fault, never by a bare "invalid URL".
TEST(ClientRequest, ShortTextsParseAsDelimitedOrAreToldWhy) {
  const std::string alphabet = "a1.:/?#@[]% +";
  const std::string prefixes[] = {
      "", "//", "http://", "http://u:p@", "http://1.2.3.4", "http://[", "http://[::1]"};
  std::size_t parsed = 0, refused = 0;
  for (const auto& prefix : prefixes) {
    // Odometer over every suffix of up to four characters.
    std::vector<std::size_t> digits;
    while (digits.size() <= 4) {
      std::string text = prefix;
      for (std::size_t d : digits)
        text += alphabet[d];
      auto authority = delimitedAuthority(text);
      auto lib = boost::urls::parse_uri_reference(text);
      bool libDelimits = lib && lib->has_authority() == authority.has_value() &&
                         (!authority || lib->encoded_authority() == *authority);
      auto req = newRequest({}, "POST", text, nullptr);
      if (req) {
        ++parsed;
        ASSERT_EQ(req->url->buffer(), std::string_view(text).substr(0, text.find('#'))) << text;
        ASSERT_EQ(req->url->has_authority(), authority.has_value()) << text;
        if (authority) {
          ASSERT_EQ(req->url->encoded_authority(), *authority) << text;
        }
      } else {
        ++refused;
        ASSERT_FALSE(libDelimits) << text << ": " << req.error().message();
        std::string cause = req.error().cause.text();
        ASSERT_TRUE(cause != "invalid URL" && cause.rfind("invalid URL (", 0) != 0)
            << text << ": " << cause;
      }
      std::size_t i = 0;
      while (i < digits.size() && ++digits[i] == alphabet.size())
        digits[i++] = 0;
      if (i == digits.size()) digits.push_back(0);
    }
  }
  EXPECT_GT(parsed, 0u);
  EXPECT_GT(refused, 0u);
}

} // namespace
} // namespace routegate::client
