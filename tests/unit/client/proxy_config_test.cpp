#include "lib/client/proxy_config.hpp"

#include "lib/base/base64.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace routegate::client {
namespace {

// The environment a test hands to fromEnvironment; never the real one.
std::map<std::string, std::string> testEnv;

const char* lookup(const char* name) {
  const auto it = testEnv.find(name);
  return it == testEnv.end() ? nullptr : it->second.c_str();
}

ProxyConfig configFor(std::map<std::string, std::string> env) {
  testEnv = std::move(env);
  ProxyConfig config = ProxyConfig::fromEnvironment(&lookup);
  testEnv.clear();
  return config;
}

TEST(ProxyConfigNoProxy, MatchesEntriesByHostAddressAndPort) {
  struct Case {
    const char* noProxy;
    const char* host;
    std::uint16_t port;
    bool excluded;
  };
  const Case cases[] = {
      {"*", "anything.example", 80, true},
      {"a.test, *", "other.test", 443, true},
      {"example.com", "example.com", 80, true},
      {"example.com", "api.example.com", 80, true},
      {"example.com", "a.b.example.com", 80, true},
      {".example.com", "example.com", 80, true},
      {".example.com", "api.example.com", 80, true},
      {"example.com", "notexample.com", 80, false},
      {".example.com", "notexample.com", 80, false},
      {"example.com", "example.com.evil.test", 80, false},
      {"api.example.com", "example.com", 80, false},
      {"EXAMPLE.com", "Api.Example.COM", 80, true},
      {"example.com", "example.com.", 80, true},
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 80, false},
      {".example.com:8080", "api.example.com", 8080, true},
      {"  a.test ,\texample.com  ", "example.com", 80, true},
      {" , ,example.com,", "example.com", 80, true},
      {"10.1.2.3", "10.1.2.3", 80, true},
      {"10.1.2.3", "10.1.2.4", 80, false},
      {"10.1.2.3:8002", "10.1.2.3", 8002, true},
      {"10.1.2.3:8002", "10.1.2.3", 80, false},
      {"10.0.0.0/8", "10.200.3.4", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"192.168.4.0/22", "192.168.7.255", 80, true},
      {"192.168.4.0/22", "192.168.8.0", 80, false},
      {"0.0.0.0/0", "203.0.113.9", 80, true},
      {"10.0.0.0/8", "ten.example", 80, false},
      {"2001:db8::1", "2001:db8::1", 80, true},
      {"2001:db8::1", "[2001:db8::1]", 80, true},
      {"[2001:db8::1]", "2001:DB8:0::1", 80, true},
      {"[2001:db8::1]:8443", "2001:db8::1", 8443, true},
      {"[2001:db8::1]:8443", "2001:db8::1", 443, false},
      {"2001:db8::/32", "[2001:db8:ffff::7]", 80, true},
      {"2001:db8::/32", "2001:db9::7", 80, false},
      {"2001:db8:8000::/33", "2001:db8:7fff::1", 80, false},
      {"10.1.2.3", "::ffff:10.1.2.3", 80, true},
      {"", "example.com", 80, false},
      {"example.com:99999, 10.0.0.0/99, bad]", "example.com", 80, false},
  };
  for (const Case& c : cases) {
    const ProxyConfig config = configFor({{"NO_PROXY", c.noProxy}});
    EXPECT_EQ(config.excluded(c.host, c.port), c.excluded)
        << "NO_PROXY=\"" << c.noProxy << "\" host " << c.host << " port " << c.port;
  }
}

TEST(ProxyConfigNoProxy, UpperCaseWinsAndLowerCaseIsTheFallback) {
  EXPECT_TRUE(configFor({{"no_proxy", "a.test"}}).excluded("a.test", 80));
  const ProxyConfig both = configFor({{"NO_PROXY", "b.test"}, {"no_proxy", "a.test"}});
  EXPECT_TRUE(both.excluded("b.test", 80));
  EXPECT_FALSE(both.excluded("a.test", 80));
  EXPECT_TRUE(configFor({{"NO_PROXY", ""}, {"no_proxy", "a.test"}}).excluded("a.test", 80));
}

TEST(ProxyConfigChoose, PicksTheVariableOfTheTargetScheme) {
  const ProxyConfig config = configFor(
      {{"HTTP_PROXY", "http://plain.proxy:3128"}, {"HTTPS_PROXY", "https://secure.proxy"}});
  const ProxyChoice http = config.choose("http", "engine.test", 8002);
  ASSERT_TRUE(http.proxy);
  EXPECT_FALSE(http.error) << http.error.text();
  EXPECT_EQ(http.proxy->scheme, "http");
  EXPECT_EQ(http.proxy->host, "plain.proxy");
  EXPECT_EQ(http.proxy->port, 3128);
  EXPECT_EQ(http.proxy->authorization, "");
  EXPECT_EQ(http.proxy->display, "http://plain.proxy:3128");

  const ProxyChoice https = config.choose("HTTPS", "engine.test", 443);
  ASSERT_TRUE(https.proxy);
  EXPECT_EQ(https.proxy->scheme, "https");
  EXPECT_EQ(https.proxy->host, "secure.proxy");
  EXPECT_EQ(https.proxy->port, 443);

  EXPECT_FALSE(config.choose("ftp", "engine.test", 21).proxy);
  EXPECT_FALSE(configFor({{"HTTPS_PROXY", "secure.proxy"}}).choose("http", "e.test", 80).proxy);
  EXPECT_FALSE(configFor({}).choose("https", "e.test", 443).proxy);
}

TEST(ProxyConfigChoose, UpperCaseWinsWhenBothAreSetAndNonEmpty) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* host; // of the chosen proxy
  };
  const Case cases[] = {
      {{{"HTTP_PROXY", "upper.proxy"}, {"http_proxy", "lower.proxy"}}, "http", "upper.proxy"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "lower.proxy"}}, "http", "lower.proxy"},
      {{{"http_proxy", "lower.proxy"}}, "http", "lower.proxy"},
      {{{"HTTPS_PROXY", "upper.proxy"}, {"https_proxy", "lower.proxy"}}, "https", "upper.proxy"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "lower.proxy"}}, "https", "lower.proxy"},
  };
  for (const Case& c : cases) {
    const ProxyChoice choice = configFor(c.env).choose(c.scheme, "engine.test", 80);
    ASSERT_TRUE(choice.proxy) << c.host;
    EXPECT_EQ(choice.proxy->host, c.host);
  }
}

TEST(ProxyConfigChoose, ReadsProxyUrlsWithDefaultsAndUserInformation) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    std::string authorization;
    const char* display;
  };
  const Case cases[] = {
      {"proxy.test:3128", "http", "proxy.test", 3128, "", "http://proxy.test:3128"},
      {"proxy.test", "http", "proxy.test", 80, "", "http://proxy.test"},
      {"https://Proxy.Test", "https", "proxy.test", 443, "", "https://Proxy.Test"},
      {"HTTP://proxy.test:", "http", "proxy.test", 80, "", "HTTP://proxy.test:"},
      {"http://[2001:db8::5]:8080/", "http", "2001:db8::5", 8080, "", "http://[2001:db8::5]:8080/"},
      {"http://user:secret@proxy.test:3128", "http", "proxy.test", 3128,
       "Basic " + base64Encode("user:secret"), "http://user:***@proxy.test:3128"},
      {"jane%40corp:p%3Ass%20w@proxy.test", "http", "proxy.test", 80,
       "Basic " + base64Encode("jane@corp:p:ss w"), "http://jane%40corp:***@proxy.test"},
      {"http://onlyuser@proxy.test", "http", "proxy.test", 80, "Basic " + base64Encode("onlyuser:"),
       "http://onlyuser@proxy.test"},
  };
  for (const Case& c : cases) {
    const ProxyChoice choice = configFor({{"HTTP_PROXY", c.url}}).choose("http", "engine.test", 80);
    ASSERT_TRUE(choice.proxy) << c.url << ": " << choice.error.text();
    EXPECT_EQ(choice.proxy->scheme, c.scheme) << c.url;
    EXPECT_EQ(choice.proxy->host, c.host) << c.url;
    EXPECT_EQ(choice.proxy->port, c.port) << c.url;
    EXPECT_EQ(choice.proxy->authorization, c.authorization) << c.url;
    EXPECT_EQ(choice.proxy->display, c.display) << c.url;
  }
}

TEST(ProxyConfigChoose, BadProxyUrlsFailTheExchangeWithoutShowingThePassword) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"socks5://proxy.test:1080",
       "invalid proxy URL \"socks5://proxy.test:1080\": unsupported proxy scheme \"socks5\""},
      {"http://u:secret@proxy.test:99999",
       "invalid proxy URL \"http://u:***@proxy.test:99999\": invalid port \"99999\""},
      {"http://proxy.test:0", "invalid proxy URL \"http://proxy.test:0\": invalid port \"0\""},
      {"http://proxy.test:80a",
       "invalid proxy URL \"http://proxy.test:80a\": invalid port \"80a\""},
      {"http://u:secret@proxy.test:8x/y", nullptr},
      {"http://", "invalid proxy URL \"http://\": missing proxy host"},
      {"http://u:secret@pro xy.test", nullptr},
  };
  for (const Case& c : cases) {
    const ProxyChoice choice = configFor({{"HTTP_PROXY", c.url}}).choose("http", "engine.test", 80);
    EXPECT_FALSE(choice.proxy) << c.url;
    if (c.error != nullptr)
      EXPECT_EQ(choice.error.text(), c.error);
    else
      EXPECT_EQ(choice.error.text().rfind("invalid proxy URL \"", 0), 0u) << choice.error.text();
    EXPECT_EQ(choice.error.text().find("secret"), std::string::npos) << choice.error.text();
  }
}

TEST(ProxyConfigChoose, LoopbackAndExcludedTargetsGoDirect) {
  const ProxyConfig config = configFor({{"HTTP_PROXY", "proxy.test:3128"},
                                        {"HTTPS_PROXY", "bad proxy url:x"},
                                        {"NO_PROXY", "direct.test"}});
  for (const char* host : {"localhost", "LOCALHOST", "localhost.", "127.0.0.1", "127.9.8.7", "::1",
                           "[::1]", "::ffff:127.0.0.1", "direct.test", "a.direct.test"}) {
    for (const char* scheme : {"http", "https"}) {
      const ProxyChoice choice = config.choose(scheme, host, 8002);
      EXPECT_FALSE(choice.proxy) << scheme << "://" << host;
      EXPECT_FALSE(choice.error) << scheme << "://" << host << ": " << choice.error.text();
    }
  }
  for (const char* host : {"localhost.test", "mylocalhost", "128.0.0.1", "::2", "engine.test"})
    EXPECT_TRUE(config.choose("http", host, 8002).proxy) << host;
}

TEST(ProxyConfigChoose, RefusesHttpProxyFromTheEnvironmentUnderCgi) {
  const ProxyConfig cgi = configFor({{"REQUEST_METHOD", "GET"},
                                     {"HTTP_PROXY", "http://attacker.test:8080"},
                                     {"http_proxy", "http://lower.proxy"},
                                     {"HTTPS_PROXY", "https://secure.proxy"},
                                     {"NO_PROXY", "direct.test"}});
  const ProxyChoice refused = cgi.choose("http", "engine.test", 80);
  EXPECT_FALSE(refused.proxy);
  EXPECT_EQ(refused.error.text(), kCgiProxyRefusal);
  // Targets that would not use a proxy anyway are unaffected, and so are https targets.
  EXPECT_FALSE(cgi.choose("http", "localhost", 80).error);
  EXPECT_FALSE(cgi.choose("http", "direct.test", 80).error);
  ASSERT_TRUE(cgi.choose("https", "engine.test", 443).proxy);

  // Only the upper-case name can be set by a client's "Proxy" header.
  const ProxyChoice lower = configFor({{"REQUEST_METHOD", "POST"}, {"http_proxy", "lower.proxy"}})
                                .choose("http", "engine.test", 80);
  ASSERT_TRUE(lower.proxy);
  EXPECT_EQ(lower.proxy->host, "lower.proxy");

  // An empty REQUEST_METHOD counts as unset.
  EXPECT_TRUE(configFor({{"REQUEST_METHOD", ""}, {"HTTP_PROXY", "p.test"}})
                  .choose("http", "engine.test", 80)
                  .proxy);
}

TEST(ProxyConfigProcess, IsReadOnce) {
  EXPECT_EQ(&ProxyConfig::process(), &ProxyConfig::process());
}

} // namespace
} // namespace routegate::client
