// The engine's certificate as the client checks it: each way a certificate can be refused gives
// its own cause, and the engine learns from the alert that its certificate was refused.
#include "lib/client/client.hpp"

#include "tests/support/test_cert.hpp"
#include "tests/support/tls_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>

namespace routegate::client {
namespace {

using namespace std::chrono_literals;
using test::Issuer;
using test::TlsServer;

// One GET of `url`: the body, or "failed: " and the error message.
// GCC 12 sees this coroutine's frame, taken from Asio's frame operator new (aligned_alloc
// when its cache is empty), freed by the matching operator delete, and takes the pair for
// mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::string get(const std::string& url) {
  net::io_context ioc;
  std::string out;
  net::co_spawn(
      ioc,
      [&]() -> Task<void> {
        auto req = newRequest({}, "GET", url, nullptr);
        if (!req) {
          out = "failed: " + req.error().message();
          co_return;
        }
        auto res = co_await Client(5s).send(std::move(*req));
        if (!res) {
          out = "failed: " + res.error().message();
          co_return;
        }
        char buf[64];
        for (;;) {
          IoResult r = co_await res->read(buf);
          if (r.ec || r.bytes == 0) break;
          out.append(buf, r.bytes);
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run_for(20s);
  return out;
}
#pragma GCC diagnostic pop

TEST(CertificateCheck, EachRefusalNamesItsCause) {
  ASSERT_TRUE(test::testCert().ok) << "the openssl command is needed to make test certificates";
  struct Case {
    const char* what;
    std::string certName;
    Issuer issuer;
    std::string urlHost;
    std::string cause; // empty: the exchange succeeds
    std::string alert; // what the server's handshake failure says it received
  };
  const Case cases[] = {
      {"trusted and for the name", "localhost", Issuer::TestAuthority, "localhost", "", ""},
      {"wrong host in the URL", "localhost", Issuer::TestAuthority, "127.0.0.1",
       R"(tls: certificate verify failed: IP address mismatch (checked "127.0.0.1"; the certificate names "localhost"))",
       "alert bad certificate"},
      {"certificate for another name", "engine.test", Issuer::TestAuthority, "localhost",
       R"(tls: certificate verify failed: hostname mismatch (checked "localhost"; the certificate names "engine.test"))",
       "alert bad certificate"},
      {"self-signed", "localhost", Issuer::Itself, "localhost",
       R"(tls: certificate verify failed: self-signed certificate (certificate "CN=localhost"))",
       "alert unknown ca"},
      {"authority not in the trust store", "localhost", Issuer::UnknownAuthority, "localhost",
       R"(tls: certificate verify failed: unable to get local issuer certificate (certificate "CN=localhost", issued by "CN=untrusted test CA"))",
       "alert unknown ca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsServer server(test::issueCert(c.certName, c.issuer));
    ASSERT_TRUE(server.ok());
    const std::string url = "https://" + c.urlHost + ":" + std::to_string(server.port()) + "/route";
    const std::string got = get(url);
    if (c.cause.empty()) {
      EXPECT_EQ(got, "secret");
      EXPECT_EQ(server.handshakeFailure(0ms), "");
      continue;
    }
    EXPECT_EQ(got, "failed: Get \"" + url + "\": " + c.cause);
    EXPECT_NE(server.handshakeFailure().find(c.alert), std::string::npos)
        << server.handshakeFailure();
    EXPECT_EQ(server.requests(), 0);
  }
}

} // namespace
} // namespace routegate::client
