// The relay through a forward proxy named by the environment.
#include "lib/base/base64.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/fake_proxy.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/service.hpp"
#include "tests/support/test_cert.hpp"
#include "tests/support/tls_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <sstream>

namespace routegate::test {
namespace {

// Upstreams are named by hosts that do not resolve: only the fake proxy, which maps every name
// to 127.0.0.1, can reach them.
std::string engineUrl(int enginePort, std::string_view host = "engine.test") {
  return "http://" + std::string(host) + ":" + std::to_string(enginePort) + "/route?costing=auto";
}

const std::string kBody = R"({"locations":[{"lat":1,"lon":2},{"lat":3,"lon":4}]})";

const std::string kAnswer = R"({"trip":{"status":0}})";

ServiceOptions withEnv(std::map<std::string, std::string> env) {
  ServiceOptions options;
  options.env = std::move(env);
  return options;
}

FakeProxy::Options refusing() {
  FakeProxy::Options options;
  options.refuse = true;
  return options;
}

std::string routeRequest() {
  return makeRequest("POST", "/route", {{"Content-Type", "application/json"}}, kBody);
}

struct LoopbackAlias {
  std::string name;
  std::string address; // the IPv4 address the name resolves to first
};

// The first IPv4 address `name` resolves to, when it is a loopback one.
std::string loopbackAddressOf(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return {};
  std::string address;
  if (found) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    std::array<char, INET_ADDRSTRLEN> text{};
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127 &&
        ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size()))
      address = text.data();
  }
  ::freeaddrinfo(found);
  return address;
}

// A name other than "localhost" that the hosts file maps to a loopback address, so that a direct
// connection works without asking a name server; empty when there is none. A normally installed
// Debian names the host on a line of its own, "127.0.1.1 <hostname>": the engine must listen
// where the name leads, not on 127.0.0.1.
LoopbackAlias loopbackAliasFromHostsFile() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string address, name;
    if (!(words >> address) || address.rfind("127.", 0) != 0) continue;
    while (words >> name) {
      if (name == "localhost" ||
          name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") != std::string::npos)
        continue;
      std::string resolved = loopbackAddressOf(name);
      if (!resolved.empty()) return {name, resolved};
    }
  }
  return {};
}

TEST(ProxyE2E, HttpUpstreamGoesThroughHttpProxyWithItsCredentials) {
  FakeEngine engine;
  engine.reply({.status = 201, .fields = {{"Content-Type", "application/json"}}, .body = kAnswer});
  FakeProxy proxy;
  Service service(withEnv({{"VALHALLA_URL", engineUrl(engine.port())},
                           {"HTTP_PROXY", proxy.url("route%20user:s%3Acret")}}));

  const auto reply = exchange(service.port(), routeRequest());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, kAnswer);
  EXPECT_EQ(reply->field("Content-Type"), "application/json");

  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].requestLine, "POST http://engine.test:" + std::to_string(engine.port()) +
                                     "/route?costing=auto HTTP/1.1");
  EXPECT_EQ(seen[0].proxyAuthorization, "Basic " + base64Encode("route user:s:cret"));
  ASSERT_TRUE(engine.waitForRequests(1));
  const EngineRequest got = engine.request(0);
  EXPECT_EQ(got.requestLine, "POST /route?costing=auto HTTP/1.1");
  EXPECT_EQ(got.field("Host"), "engine.test:" + std::to_string(engine.port()));
  EXPECT_EQ(got.field("Content-Type"), "application/json");
  EXPECT_EQ(got.body, kBody);
}

TEST(ProxyE2E, RefusingProxyAnswerIsRelayed) {
  FakeEngine engine;
  FakeProxy proxy(refusing());
  Service service(
      withEnv({{"VALHALLA_URL", engineUrl(engine.port())}, {"HTTP_PROXY", proxy.url()}}));

  const auto reply = exchange(service.port(), routeRequest());
  ASSERT_TRUE(reply);
  // For an http target the proxy's answer is the answer: nothing tells it from the engine's.
  EXPECT_EQ(reply->status, 403);
  EXPECT_EQ(reply->body, FakeProxy::kRefusalBody);
  EXPECT_EQ(reply->field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(engine.connections(), 0);
}

TEST(ProxyE2E, CgiEnvironmentRefusesHttpProxy) {
  FakeEngine engine;
  FakeProxy proxy;
  Service service(withEnv({{"VALHALLA_URL", engineUrl(engine.port())},
                           {"HTTP_PROXY", proxy.url()},
                           {"REQUEST_METHOD", "GET"}}));

  const auto reply = exchange(service.port(), routeRequest());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
  EXPECT_NE(reply->body.find("refusing to use HTTP_PROXY value in CGI environment"),
            std::string::npos)
      << reply->body;
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(engine.connections(), 0);
}

TEST(ProxyE2E, NoProxyMakesTheConnectionDirect) {
  const auto [alias, address] = loopbackAliasFromHostsFile();
  // `make test` runs it on a hosts file with the alias (tests/e2e/with_debian_hosts.sh).
  ASSERT_FALSE(alias.empty()) << "no loopback alias besides localhost in /etc/hosts";
  SCOPED_TRACE(alias + " is " + address);
  FakeEngine engine(address);
  FakeProxy proxy(refusing());

  // Without the exclusion the name goes through the (refusing) proxy...
  {
    Service service(
        withEnv({{"VALHALLA_URL", engineUrl(engine.port(), alias)}, {"HTTP_PROXY", proxy.url()}}));
    const auto reply = exchange(service.port(), routeRequest());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
  }
  // ...and with it, straight to the engine.
  Service service(
      withEnv({{"VALHALLA_URL", engineUrl(engine.port(), alias)},
               {"HTTP_PROXY", proxy.url()},
               {"NO_PROXY", "other.test, " + alias + ":" + std::to_string(engine.port())}}));
  const auto reply = exchange(service.port(), routeRequest());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(proxy.requests().size(), 1u);
  ASSERT_TRUE(engine.waitForRequests(1));
  EXPECT_EQ(engine.request(0).body, kBody);
}

// When the proxy is down or refuses the tunnel, the 502 says so and names the proxy (without
// its password), so that it is not taken for a failure of the engine.
TEST(ProxyE2E, FailuresAtTheProxyNameTheProxy) {
  FakeEngine engine;
  FakeProxy refusingProxy(refusing());
  const std::string deadProxy = "127.0.0.1:" + std::to_string(freePort());
  const std::string enginePort = std::to_string(engine.port());
  struct Case {
    const char* what;
    std::string scheme;
    std::string proxyVariable;
    std::string proxyUrl;
    std::string cause;
  };
  const Case cases[] = {
      {"dead proxy, http engine", "http", "HTTP_PROXY", "http://op:s3cret@" + deadProxy,
       R"(proxy "http://op:***@)" + deadProxy + R"(" unreachable: dial tcp )" + deadProxy +
           ": connect: Connection refused"},
      {"dead proxy, https engine", "https", "HTTPS_PROXY", "http://" + deadProxy,
       R"(proxy "http://)" + deadProxy + R"(" unreachable: dial tcp )" + deadProxy +
           ": connect: Connection refused"},
      {"proxy refuses the tunnel", "https", "HTTPS_PROXY", refusingProxy.url("op:s3cret"),
       R"(proxy "http://op:***@127.0.0.1:)" + std::to_string(refusingProxy.port()) +
           R"(" refused the tunnel to engine.test:)" + enginePort + " with status 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = c.scheme + "://engine.test:" + enginePort + "/route?costing=auto";
    Service service(withEnv({{"VALHALLA_URL", url}, {c.proxyVariable, c.proxyUrl}}));
    const auto reply = exchange(service.port(), routeRequest());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502);
    EXPECT_EQ(reply->body, "Post \"" + url + "\": " + c.cause + "\n");
  }
  EXPECT_EQ(engine.connections(), 0);
}

// An https engine reached through a tunnel: its certificate is checked against the host of
// VALHALLA_URL, and a wrong host there is named in the 502.
TEST(ProxyE2E, HttpsEngineThroughTheTunnelIsCheckedAgainstTheUrlHost) {
  const TestCert& cert = testCert();
  ASSERT_TRUE(cert.ok) << "the openssl command is needed to make test certificates";
  TlsServer engine(issueCert("engine.test", Issuer::TestAuthority));
  ASSERT_TRUE(engine.ok());
  FakeProxy proxy;
  const std::string port = std::to_string(engine.port());
  struct Case {
    std::string host;
    std::string body;
  };
  const Case cases[] = {
      {"engine.test", "secret"},
      {"valhalla.test",
       R"(Post "https://valhalla.test:)" + port +
           R"(/route": tls: certificate verify failed: hostname mismatch (checked "valhalla.test"; the certificate names "engine.test"))"
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Service service(withEnv({{"VALHALLA_URL", "https://" + c.host + ":" + port + "/route"},
                             {"HTTPS_PROXY", proxy.url()},
                             {"SSL_CERT_FILE", (cert.dir / "ca.pem").string()}}));
    const auto reply = exchange(service.port(), routeRequest());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.body == "secret" ? 200 : 502);
    EXPECT_EQ(reply->body, c.body);
  }
  EXPECT_NE(engine.handshakeFailure().find("alert bad certificate"), std::string::npos);
  EXPECT_EQ(engine.requests(), 1);
}

} // namespace
} // namespace routegate::test
