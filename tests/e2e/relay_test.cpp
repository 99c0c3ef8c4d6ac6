// The route relay through the real binary, with the fake routing engine behind it.
#include "tests/support/fake_engine.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/service.hpp"

#include <gtest/gtest.h>

namespace routegate::test {
namespace {

using namespace std::chrono_literals;

ServiceOptions withEngine(const std::string& url, std::map<std::string, std::string> extra = {}) {
  ServiceOptions o;
  o.env = std::move(extra);
  o.env["VALHALLA_URL"] = url;
  return o;
}

std::optional<Reply>
routeRequest(const Service& s, const std::string& method,
             const std::vector<std::pair<std::string, std::string>>& fields = {},
             const std::string& body = {}, const std::string& target = "/route") {
  return exchange(s.port(), makeRequest(method, target, fields, body));
}

TEST(Relay, GetWithoutBodyBecomesPostWithLengthZeroToTheConfiguredPathAndQuery) {
  FakeEngine engine;
  engine.reply(EngineReply{
      .status = 201, .fields = {{"Content-Type", "application/json"}}, .body = "{\"r\":1}"});
  Service s(withEngine(engine.url("/route?key=abc")));
  auto reply = routeRequest(s, "GET", {}, {}, "/route?incoming=1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "{\"r\":1}");
  EngineRequest r = engine.request(0);
  EXPECT_EQ(r.requestLine, "POST /route?key=abc HTTP/1.1");
  EXPECT_EQ(r.field("Content-Length"), "0");
  EXPECT_EQ(r.count("Transfer-Encoding"), 0);
}

TEST(Relay, FieldsAndBodyAreCopied) {
  FakeEngine engine;
  Service s(withEngine(engine.url()));
  std::string json = R"({"locations":[{"lat":1,"lon":2}],"costing":"auto"})";
  auto reply = routeRequest(s, "POST",
                            {{"Content-Type", "application/json"},
                             {"Cookie", "session=1"},
                             {"Origin", "http://front"},
                             {"Accept-Language", "de"},
                             {"Authorization", "Bearer x"},
                             {"X-Two", "a"},
                             {"X-Two", "b"},
                             {"User-Agent", "browser/1"}},
                            json);
  ASSERT_TRUE(reply);
  EngineRequest r = engine.request(0);
  EXPECT_EQ(r.body, json);
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.count("Content-Length"), 0);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "application/json"}, {"Cookie", "session=1"},
      {"Origin", "http://front"},           {"Accept-Language", "de"},
      {"Authorization", "Bearer x"},        {"User-Agent", "browser/1"}};
  for (const auto& [k, v] : expected)
    EXPECT_EQ(r.field(k), v) << k;
  EXPECT_EQ(r.count("X-Two"), 2);
  EXPECT_EQ(r.field("Host"), "127.0.0.1:" + std::to_string(engine.port()));
}

TEST(Relay, OnlyTheFourAnswerFieldsAreRelayed) {
  FakeEngine engine;
  engine.reply(EngineReply{.fields = {{"content-type", "application/json"},
                                      {"Cache-Control", "no-cache"},
                                      {"vary", "Origin"},
                                      {"Vary", "Accept"},
                                      {"Server", "valhalla"},
                                      {"Access-Control-Allow-Origin", "*"},
                                      {"Set-Cookie", "a=b"},
                                      {"Location", "/x"},
                                      {"Date", "Mon, 01 Jan 2001 00:00:00 GMT"}},
                           .body = "{}"});
  Service s(withEngine(engine.url()));
  auto reply = routeRequest(s, "POST", {}, "{}");
  ASSERT_TRUE(reply);
  struct Case {
    std::string name;
    int count;
  } cases[] = {{"Content-Type", 1},
               {"Cache-Control", 1},
               {"Vary", 2},
               {"Server", 0},
               {"Access-Control-Allow-Origin", 0},
               {"Set-Cookie", 0},
               {"Location", 0},
               {"Date", 1},
               {"Content-Length", 1},
               {"Content-Encoding", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(reply->count(c.name), c.count) << c.name;
  EXPECT_EQ(reply->field("Content-Type"), "application/json");
  EXPECT_NE(reply->field("Date"), "Mon, 01 Jan 2001 00:00:00 GMT");
  std::vector<std::string> vary;
  for (const auto& [k, v] : reply->fields)
    if (k == "Vary") vary.push_back(v);
  EXPECT_EQ(vary, (std::vector<std::string>{"Origin", "Accept"}));
}

TEST(Relay, RedirectStatuses) {
  struct Case {
    int status;
    bool withBody;
    int expectedStatus;
    std::string secondLine;
  } cases[] = {{302, true, 200, "GET /final HTTP/1.1"},
               {301, false, 200, "GET /final HTTP/1.1"},
               {307, true, 307, ""},
               {308, false, 200, "POST /final HTTP/1.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeEngine engine([&](const EngineRequest&, int i) {
      if (i == 0) return EngineReply{.status = c.status, .fields = {{"Location", "/final"}}};
      return EngineReply{.body = "final"};
    });
    Service s(withEngine(engine.url()));
    auto reply = routeRequest(s, "POST", {}, c.withBody ? "body" : "");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.expectedStatus) << reply->body;
    EXPECT_EQ(reply->count("Location"), 0);
    if (!c.secondLine.empty()) {
      EXPECT_EQ(reply->body, "final");
      EXPECT_EQ(engine.request(1).requestLine, c.secondLine);
      EXPECT_TRUE(engine.request(1).body.empty());
    } else {
      EXPECT_EQ(engine.requests().size(), 1u);
    }
  }
}

TEST(Relay, TenRedirectsGive502) {
  FakeEngine engine([](const EngineRequest&, int i) {
    return EngineReply{.status = 302, .fields = {{"Location", "/r" + std::to_string(i)}}};
  });
  Service s(withEngine(engine.url()));
  auto reply = routeRequest(s, "GET");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(reply->body, "Post \"/r9\": stopped after 10 redirects\n");
  EXPECT_EQ(engine.requests().size(), 10u);
}

TEST(Relay, GzipIsInflatedUnlessTheBrowserAskedForAnEncoding) {
  std::string text(3000, 'v');
  FakeEngine engine;
  engine.reply(
      EngineReply{.fields = {{"Content-Type", "application/json"}}, .body = text, .gzip = true});
  Service s(withEngine(engine.url()));
  auto compressed = routeRequest(s, "POST", {{"Accept-Encoding", "gzip, deflate"}}, "{}");
  ASSERT_TRUE(compressed);
  EXPECT_EQ(compressed->field("Content-Encoding"), "gzip");
  EXPECT_EQ(compressed->body, gzipEncode(text));
  auto plain = routeRequest(s, "POST", {}, "{}");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->count("Content-Encoding"), 0);
  EXPECT_EQ(plain->body, text);
}

TEST(Relay, BodiesUnder512BytesGetALengthLongerOnesGoChunked) {
  struct Case {
    std::size_t size;
    bool chunked;
  } cases[] = {{0, false}, {511, false}, {512, true}, {5000, true}};
  FakeEngine engine;
  Service s(withEngine(engine.url()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    engine.reply(
        EngineReply{.fields = {{"Content-Type", "text/plain"}}, .body = std::string(c.size, 'b')});
    auto reply = routeRequest(s, "POST", {}, "{}");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->complete);
    EXPECT_EQ(reply->body.size(), c.size);
    EXPECT_EQ(reply->chunked, c.chunked);
    if (!c.chunked) {
      EXPECT_EQ(reply->field("Content-Length"), std::to_string(c.size));
    }
  }
}

TEST(Relay, ContentTypeIsSniffedWhenTheEngineSentNone) {
  FakeEngine engine;
  engine.reply(EngineReply{.body = "plain words"});
  Service s(withEngine(engine.url()));
  auto reply = routeRequest(s, "POST", {}, "{}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->field("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Relay, ErrorMessages) {
  int closedPort = [] {
    FakeEngine e;
    return e.port();
  }();
  struct Case {
    std::string url;
    int status;
    std::string body;
  } cases[] = {
      {"http://user:secret@127.0.0.1:8002/ro\tute#frag", 400,
       "parse \"http://user:***@127.0.0.1:8002/ro\\tute\": invalid control character in URL\n"},
      {"localhost:8002/route", 502,
       "Post \"localhost:8002/route\": unsupported protocol scheme \"localhost\"\n"},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/route", 502,
       "Post \"http://127.0.0.1:" + std::to_string(closedPort) + "/route\": dial tcp 127.0.0.1:" +
           std::to_string(closedPort) + ": connect: Connection refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Service s(withEngine(c.url));
    for (int i = 0; i < 2; ++i) {
      auto reply = routeRequest(s, "POST", {}, "{}");
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->body, c.body);
      EXPECT_EQ(reply->field("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply->field("X-Content-Type-Options"), "nosniff");
    }
  }
}

// A port with a letter after it is no port: nothing goes to the engine, not even to the port its
// digits name.
TEST(Relay, EngineUrlWithABadPortIsRefusedAndNothingIsSent) {
  FakeEngine engine;
  std::string url = "http://127.0.0.1:" + std::to_string(engine.port()) + "a/route";
  Service s(withEngine(url));
  auto reply = routeRequest(s, "POST", {}, "{}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, "parse \"" + url + "\": invalid port \":" + std::to_string(engine.port()) +
                             "a\" after host\n");
  EXPECT_EQ(reply->field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(engine.connections(), 0);
  EXPECT_TRUE(engine.requests().empty());
}

TEST(Relay, RequestsOneAfterAnotherReuseOneEngineConnection) {
  FakeEngine engine;
  engine.reply(EngineReply{.body = std::string(3000, 'k')});
  Service s(withEngine(engine.url()));
  RawClient browser(s.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(browser.send(makeRequest("POST", "/route", {}, "{}")));
    auto reply = browser.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.size(), 3000u);
  }
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(routeRequest(s, "POST", {}, "{}"));
  EXPECT_EQ(engine.connections(), 1);
}

TEST(Relay, EngineClosingMidBodyCutsTheAnswerWithoutAFinalChunk) {
  FakeEngine engine;
  engine.reply(EngineReply{.fields = {{"Content-Type", "application/json"}},
                           .body = std::string(10000, 'c'),
                           .cutAfter = 6000});
  Service s(withEngine(engine.url()));
  RawClient browser(s.port());
  ASSERT_TRUE(browser.send(makeRequest("POST", "/route", {}, "{}")));
  auto reply = browser.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->chunked);
  EXPECT_FALSE(reply->complete);
  EXPECT_GT(reply->body.size(), 2048u);
  EXPECT_TRUE(browser.closedByPeer());
}

TEST(Relay, EngineFailingWithinTheFirstBytesIsNotMadeToLookWhole) {
  FakeEngine engine;
  engine.reply(EngineReply{
      .fields = {{"Content-Type", "text/plain"}}, .body = std::string(400, 'c'), .cutAfter = 200});
  Service s(withEngine(engine.url()));
  RawClient browser(s.port());
  ASSERT_TRUE(browser.send(makeRequest("POST", "/route", {}, "{}")));
  auto reply = browser.readReply();
  if (reply) {
    EXPECT_FALSE(reply->complete);
    EXPECT_EQ(reply->count("Content-Length"), 0);
  }
  EXPECT_TRUE(browser.closedByPeer());
}

TEST(Relay, ThroughAnHttpProxyForANonLoopbackHost) {
  FakeEngine proxy;
  proxy.reply(EngineReply{.body = "via proxy"});
  Service s(withEngine("http://engine.example:8002/route?x=1",
                       {{"HTTP_PROXY", "http://pu:pp@127.0.0.1:" + std::to_string(proxy.port())}}));
  auto reply = routeRequest(s, "POST", {}, "{}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "via proxy");
  EngineRequest r = proxy.request(0);
  EXPECT_EQ(r.requestLine, "POST http://engine.example:8002/route?x=1 HTTP/1.1");
  EXPECT_EQ(r.field("Host"), "engine.example:8002");
  EXPECT_EQ(r.field("Proxy-Authorization"), "Basic cHU6cHA=");
}

// The real 15 s limit, once.
TEST(Relay, EngineSilentForFifteenSecondsGives502WithTheNote) {
  FakeEngine engine;
  engine.reply(EngineReply{.delay = 30s});
  Service s(withEngine(engine.url()));
  auto start = std::chrono::steady_clock::now();
  RawClient browser(s.port());
  ASSERT_TRUE(browser.send(makeRequest("POST", "/route", {}, "{}")));
  auto reply = browser.readReply(false, 40s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
  EXPECT_TRUE(reply->body.ends_with(" (client time limit exceeded while awaiting headers)\n"))
      << reply->body;
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 25s);
}

} // namespace
} // namespace routegate::test
