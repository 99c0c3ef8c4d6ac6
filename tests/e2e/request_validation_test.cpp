// What the server takes as a request: a head that can never become valid gets the fixed 400 at
// once and the connection closes, a head that still can waits for more; Transfer-Encoding must
// be a valid list that ends in chunked; Host must be a valid host. Requests that arrive in
// pieces are answered as if they had come at once.
#include "tests/support/fake_engine.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/service.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

namespace routegate::test {
namespace {

using namespace std::chrono_literals;

class RequestValidation : public ::testing::Test {
protected:
  void SetUp() override {
    engine_.reply(EngineReply{.fields = {{"Content-Type", "text/plain"}}, .body = "relayed"});
    ServiceOptions o;
    o.files["static/index.html"] = "<!doctype html>\n";
    o.env["VALHALLA_URL"] = engine_.url();
    service_ = std::make_unique<Service>(o);
  }
  int port() const { return service_->port(); }

  // Sends `request` and expects exactly the fixed 400, then the end of the connection.
  void expectRejected(const std::string& request) {
    RawClient c(port());
    c.send(request);
    std::string got;
    EXPECT_NE(c.readToEnd(got, 5s), RawClient::Ending::timeout) << "the connection stayed open";
    EXPECT_EQ(got, fixedBadRequest);
  }

  FakeEngine engine_;
  std::unique_ptr<Service> service_;
};

// True when nothing arrived on `c` within `wait` and the peer has not closed.
bool quiet(RawClient& c, std::chrono::milliseconds wait) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

TEST_F(RequestValidation, HeadsThatCanNeverBeValidGetThe400AtOnce) {
  const char* cases[] = {
      "GET / \r\n\r\n",                         // no version
      "GET / H\r\n\r\n",                        // a cut version
      "GET / HTTP/1.1\r\nHost: x\r\n\n",        // the blank line as a bare LF
      "GET / HTTP/1.1\r\n\n",                   // the same, right after the request line
      "GET / HTTP/1.1\r\nHost: x\r\n\n\r\n",    // and more behind it
      "GET /\r\n\r\n",                          // the form of HTTP/0.9
      "GET / HTTP/1.1\nHost: x\n\n",            // bare LF throughout
      "GET / HTTP/1.1\r\nHost: x\r\nA: b\n\r\n" // a field line ended by a bare LF
  };
  for (const char* request : cases) {
    SCOPED_TRACE(request);
    expectRejected(request);
  }
  EXPECT_TRUE(engine_.requests().empty());
}

// A head that can still become a valid request waits for the rest, and is then served.
TEST_F(RequestValidation, PrefixesOfAValidHeadWaitForMore) {
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> clients;
  // All prefixes at once, on connections of their own: one wait for all of them.
  for (std::size_t cut = 1; cut < request.size(); ++cut) {
    clients.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(clients.back()->send(request.substr(0, cut)));
  }
  for (std::size_t i = 0; i < clients.size(); ++i)
    EXPECT_TRUE(quiet(*clients[i], i == 0 ? 300ms : 0ms))
        << "answered or closed after " << i + 1 << " bytes";
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE("completed after " + std::to_string(i + 1) + " bytes");
    ASSERT_TRUE(clients[i]->send(request.substr(i + 1)));
    auto r = clients[i]->readReply(false, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(maskDate(r->raw), healthAnswer);
  }
}

// Requests in pieces, each piece a read of its own: the answer does not depend on the split,
// whether it falls in the head or in a chunked body.
TEST_F(RequestValidation, RequestsInPiecesGetTheAnswerOfTheWhole) {
  const std::string chunkedHead =
      "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces; // sent one after another, a moment apart
  };
  const Case cases[] = {
      {"request line | rest", {"GET /healthz HTTP/1.1\r\n", "Host: x\r\n\r\n"}},
      {"CR | LF of the blank line", {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r", "\n"}},
      {"CR | LF of the request line", {"GET /healthz HTTP/1.1\r", "\nHost: x\r\n\r\n"}},
      {"inside a field name", {"GET /healthz HTTP/1.1\r\nHo", "st: x\r\n\r\n"}},
      {"last chunk | CR | LF", {chunkedHead + "0\r\n", "\r", "\n"}},
      {"last chunk in three pieces", {chunkedHead, "0\r\n", "\r", "\n"}},
      {"data chunk, then the last chunk split", {chunkedHead + "5\r\nhello\r\n0\r\n", "\r", "\n"}},
      {"inside a chunk size", {chunkedHead + "1", "0\r\n0123456789abcdef\r\n0\r\n\r\n"}},
      {"inside chunk data", {chunkedHead + "5\r\nhel", "lo\r\n0\r\n\r\n"}},
      {"between chunk data and its CRLF", {chunkedHead + "5\r\nhello", "\r\n0\r\n\r\n"}},
      {"inside a trailer", {chunkedHead + "0\r\nX-Tr", "ailer: 1\r\n\r\n"}},
      {"Content-Length body",
       {"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab", "cd"}},
  };
  // All cases at once, each on its own connection, so that a pause serves all of them.
  std::vector<std::unique_ptr<RawClient>> clients;
  std::size_t most = 0;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<RawClient>(port()));
    most = std::max(most, c.pieces.size());
  }
  for (std::size_t piece = 0; piece < most; ++piece) {
    for (std::size_t i = 0; i < std::size(cases); ++i)
      if (piece < cases[i].pieces.size()) {
        ASSERT_TRUE(clients[i]->send(cases[i].pieces[piece])) << cases[i].name << "; stderr:\n"
                                                              << service_->stderrText();
      }
    std::this_thread::sleep_for(50ms);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // A request behind it shows that its body ended where it should.
    ASSERT_TRUE(clients[i]->send(getHealth));
    for (int answer = 0; answer < 2; ++answer) {
      auto r = clients[i]->readReply(false, 5s);
      ASSERT_TRUE(r) << "answer " << answer;
      EXPECT_EQ(maskDate(r->raw), healthAnswer) << "answer " << answer;
    }
  }
  EXPECT_TRUE(service_->running()) << service_->stderrText();
}

// The whole Transfer-Encoding value must be a list of transfer codings that ends in chunked; the
// fields of all its lines make one list. A request the server refuses never reaches a handler.
TEST_F(RequestValidation, TransferEncodingMustBeAValidListEndingInChunked) {
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    const char* encoding; // the field lines' values, "\r\n"-joined when more than one
    bool valid;
  };
  const Case cases[] = {
      {"chunked", true},
      {"Chunked", true},
      {"CHUNKED", true},
      {"gzip, chunked", true},
      {"gzip,chunked", true},
      {"gzip ,\tchunked", true},
      {"gzip\r\nTransfer-Encoding: chunked", true},
      {"chunked x", false},
      {"chunked?", false},
      {"gzip, chunked junk, gzip", false},
      {"xchunked", false},
      {"chunked, gzip", false},
      {"gzip", false},
      {"chunked, chunked", false},
      {"\"chunked\"", false},
      {"chunked\r\nTransfer-Encoding: x y", false},
  };
  for (const Case& c : cases) {
    // A refused request reaches no handler: neither the health check nor the relay.
    for (const char* target : {"/healthz", "/route"}) {
      if (c.valid && std::string_view(target) == "/route") continue;
      SCOPED_TRACE(std::string(target) + ", Transfer-Encoding: " + c.encoding);
      const std::string request = std::string("POST ") + target +
                                  " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + c.encoding +
                                  "\r\n\r\n" + body;
      if (!c.valid) {
        expectRejected(request + getHealth);
        continue;
      }
      RawClient client(port());
      ASSERT_TRUE(client.send(request + getHealth));
      // The body ended at its last chunk: the request behind it is the next one.
      for (int answer = 0; answer < 2; ++answer) {
        auto r = client.readReply(false, 5s);
        ASSERT_TRUE(r) << "answer " << answer;
        EXPECT_EQ(maskDate(r->raw), healthAnswer) << "answer " << answer;
      }
    }
  }
  EXPECT_TRUE(engine_.requests().empty()) << "a refused request reached the engine";
}

// Host must hold a host and an optional port, nothing else; a missing one is refused on HTTP/1.1
// (the empty value is valid: a target without an authority), and two of them always.
TEST_F(RequestValidation, HostMustBeAValidHost) {
  struct Case {
    const char* head; // the request line and fields, without the blank line
    bool valid;
  };
  const Case cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: example.com", true},
      {"GET /healthz HTTP/1.1\r\nHost: example.com:80", true},
      {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:8080", true},
      {"GET /healthz HTTP/1.1\r\nHost: [::1]:8080", true},
      {"GET /healthz HTTP/1.1\r\nHost: [::1]", true},
      {"GET /healthz HTTP/1.1\r\nHost: xn--bcher-kva.example", true},
      {"GET /healthz HTTP/1.1\r\nHost: a-b.c_d~e!$&'()*+,;=", true},
      {"GET /healthz HTTP/1.1\r\nHost: ex%41mple.com", true},
      {"GET /healthz HTTP/1.1\r\nHost: example.com:", true},
      {"GET /healthz HTTP/1.1\r\nHost:", true},
      {"GET /healthz HTTP/1.1\r\nHost: ", true},
      {"GET /healthz HTTP/1.1\r\nHost:  example.com  ", true}, // spaces around the value
      {"GET /healthz HTTP/1.0", true},
      {"GET /healthz HTTP/1.1\r\nHost: a b", false},
      {"GET /healthz HTTP/1.1\r\nHost: user@evil", false},
      {"GET /healthz HTTP/1.1\r\nHost: user:pass@evil", false},
      {"GET /healthz HTTP/1.1\r\nHost: a/b", false},
      {"GET /healthz HTTP/1.1\r\nHost: a?b", false},
      {"GET /healthz HTTP/1.1\r\nHost: a#b", false},
      {"GET /healthz HTTP/1.1\r\nHost: [::1", false},
      {"GET /healthz HTTP/1.1\r\nHost: example.com:80x", false},
      {"GET /healthz HTTP/1.1\r\nHost: example.com:8:0", false},
      {"GET /healthz HTTP/1.0\r\nHost: a b", false},
      {"GET /healthz HTTP/1.1", false},
      {"GET /healthz HTTP/1.1\r\nHost: a\r\nHost: a", false},
      {"GET /healthz HTTP/1.1\r\nHost: a\r\nHost: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const std::string request = std::string(c.head) + "\r\n\r\n";
    if (!c.valid) {
      expectRejected(request);
      continue;
    }
    auto r = exchange(port(), request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "ok");
  }
}

} // namespace
} // namespace routegate::test
