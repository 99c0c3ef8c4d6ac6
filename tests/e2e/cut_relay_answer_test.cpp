// A relayed answer that breaks off after its status went out must not look whole to the
// browser: an HTTP/1.1 client misses the last chunk, an HTTP/1.0 client (whose body ends with
// the connection) gets a reset instead of an orderly close. An answer that ended normally ends
// with an orderly close.
#include "tests/support/fake_engine.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/service.hpp"

#include <gtest/gtest.h>

namespace routegate::test {
namespace {

using namespace std::chrono_literals;

// Long enough to go out while it is written, not from the answer buffer in one piece.
std::string engineBody() {
  std::string s;
  for (int i = 0; s.size() < 10000; ++i)
    s += std::to_string(i) + ",";
  s.resize(10000);
  return s;
}

TEST(CutRelayAnswer, LooksCutToEveryClient) {
  const std::string body = engineBody();
  struct Case {
    const char* name;
    EngineReply reply;
    bool whole;
  };
  const Case answers[] = {
      {"whole, with a length", EngineReply{.body = body}, true},
      {"whole, chunked", EngineReply{.body = body, .chunked = true}, true},
      {"cut inside a body with a length", EngineReply{.body = body, .cutAfter = 6000}, false},
      {"cut inside a chunked body", EngineReply{.body = body, .chunked = true, .cutAfter = 6000},
       false},
  };
  struct Client {
    const char* name;
    std::string request;
    bool http10;
  };
  const Client clients[] = {
      {"HTTP/1.1", "POST /route HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", false},
      {"HTTP/1.0", "POST /route HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", true},
      {"HTTP/1.0 keep-alive",
       "POST /route HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n{}", true},
  };
  FakeEngine engine;
  ServiceOptions o;
  o.env["VALHALLA_URL"] = engine.url();
  Service s(o);
  for (const Case& a : answers) {
    for (const Client& c : clients) {
      SCOPED_TRACE(std::string(a.name) + ", to " + c.name);
      EngineReply reply = a.reply;
      reply.fields = {{"Content-Type", "text/plain"}};
      engine.reply(reply);
      RawClient browser(s.port());
      ASSERT_TRUE(browser.send(c.request));
      if (!c.http10) {
        auto r = browser.readReply(false, 10s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
        EXPECT_TRUE(r->chunked);
        EXPECT_EQ(r->complete, a.whole);
        if (a.whole) {
          EXPECT_EQ(r->body, body);
        } else {
          EXPECT_GT(r->body.size(), 2048u);
          EXPECT_LT(r->body.size(), body.size());
          EXPECT_EQ(r->body, body.substr(0, r->body.size()));
          EXPECT_TRUE(browser.closedByPeer());
        }
        continue;
      }
      std::string got;
      RawClient::Ending end = browser.readToEnd(got, 10s);
      if (a.whole) {
        // The body is delimited by the close alone, so the close must be an orderly one.
        EXPECT_EQ(end, RawClient::Ending::closed);
        std::size_t headEnd = got.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << got;
        std::string head = got.substr(0, headEnd + 2);
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
        EXPECT_EQ(head.find("Content-Length:"), std::string::npos) << head;
        EXPECT_EQ(head.find("Transfer-Encoding:"), std::string::npos) << head;
        EXPECT_EQ(got.substr(headEnd + 4), body);
      } else {
        EXPECT_EQ(end, RawClient::Ending::reset)
            << (end == RawClient::Ending::closed ? "an orderly close after " : "no end after ")
            << got.size() << " bytes: the cut answer looks whole";
        // What arrived before the reset, if anything, is the start of the answer.
        if (!got.empty()) {
          EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        }
      }
    }
  }
}

// The engine's last chunk arriving in pieces ("0\r\n", "\r", "\n") is still the end of a whole
// answer, to either kind of client; also when it is the whole body.
TEST(CutRelayAnswer, AnEndThatArrivesInPiecesIsAnEnd) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string body;
  };
  const Case cases[] = {
      {"the body is the last chunk", {head, "0\r\n", "\r", "\n"}, ""},
      {"the head with the last chunk's line", {head + "0\r\n", "\r", "\n"}, ""},
      {"after a data chunk", {head, "5\r\nhello\r\n", "0\r\n", "\r", "\n"}, "hello"},
  };
  FakeEngine engine;
  ServiceOptions o;
  o.env["VALHALLA_URL"] = engine.url();
  Service s(o);
  for (const Case& c : cases) {
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
      SCOPED_TRACE(std::string(c.name) + ", to " + version);
      engine.reply(EngineReply{.rawPieces = c.pieces, .pause = 20ms});
      RawClient browser(s.port());
      ASSERT_TRUE(browser.send(std::string("POST /route ") + version +
                               "\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
      auto r = browser.readReply(false, 10s);
      ASSERT_TRUE(r) << s.stderrText();
      EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
      EXPECT_TRUE(r->complete);
      EXPECT_EQ(r->body, c.body);
    }
  }
  EXPECT_TRUE(s.running()) << s.stderrText();
}

} // namespace
} // namespace routegate::test
