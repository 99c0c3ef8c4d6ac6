#include "lib/client/client.hpp"
#include "lib/client/pool.hpp"

#include "lib/base/base64.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/tls_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sys/socket.h>
#include <thread>

namespace routegate::client {
namespace {

using namespace std::chrono_literals;
using test::EngineReply;
using test::EngineRequest;
using test::FakeEngine;
using test::TlsServer;

class StringBody final : public ByteSource {
public:
  explicit StringBody(std::string s, std::size_t piece = 7,
                      std::optional<std::uint64_t> length = std::nullopt)
      : s_(std::move(s)), piece_(piece), length_(length) {}
  Task<IoResult> read(std::span<char> buf) override {
    std::size_t n = std::min({buf.size(), piece_, s_.size() - off_});
    std::memcpy(buf.data(), s_.data() + off_, n);
    off_ += n;
    co_return IoResult{{}, n};
  }
  std::optional<std::uint64_t> knownLength() const override { return length_; }

private:
  std::string s_;
  std::size_t piece_;
  std::optional<std::uint64_t> length_;
  std::size_t off_ = 0;
};

struct Got {
  bool sent = false;
  std::string error; // send failure message
  int status = 0;
  Fields header;
  std::string body;
  error_code bodyError;
  std::chrono::milliseconds took{0};
};

struct Call {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> fields = {};
  std::optional<std::string> body = std::nullopt;
  std::chrono::nanoseconds timeout = 5s;
  // Emits a cancellation after this long, when set.
  std::optional<std::chrono::milliseconds> cancelAfter = std::nullopt;
  std::size_t bodyPiece = 7; // bytes the body source gives per read
};

Got fetch(const Call& call) {
  net::io_context ioc;
  Got got;
  net::cancellation_signal cancel;
  auto start = std::chrono::steady_clock::now();
  std::optional<StringBody> body;
  if (call.body) body.emplace(*call.body, call.bodyPiece);
  net::steady_timer cancelTimer(ioc);
  if (call.cancelAfter) {
    cancelTimer.expires_after(*call.cancelAfter);
    cancelTimer.async_wait([&](error_code ec) {
      if (!ec) cancel.emit(net::cancellation_type::terminal);
    });
  }
  net::co_spawn(
      ioc,
      [&]() -> Task<void> {
        auto req = newRequest(cancel.slot(), call.method, call.url, body ? &*body : nullptr);
        if (!req) {
          got.error = req.error().message();
          co_return;
        }
        for (const auto& [k, v] : call.fields)
          req->header.add(k, v);
        Client c(call.timeout);
        auto res = co_await c.send(std::move(*req));
        if (!res) {
          got.error = res.error().message();
          co_return;
        }
        got.sent = true;
        got.status = res->status();
        got.header = res->header();
        char buf[1000];
        for (;;) {
          IoResult r = co_await res->read(buf);
          if (r.ec) {
            got.bodyError = r.ec;
            break;
          }
          if (r.bytes == 0) break;
          got.body.append(buf, r.bytes);
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run_for(30s);
  cancelTimer.cancel();
  got.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return got;
}

Got post(FakeEngine& engine, std::optional<std::string> body = std::nullopt,
         std::vector<std::pair<std::string, std::string>> fields = {}) {
  return fetch(Call{"POST", engine.url("/route?json=1"), std::move(fields), std::move(body)});
}

TEST(ClientWire, PostWithBodyGoesChunkedWithCopiedFields) {
  FakeEngine engine;
  engine.reply(EngineReply{.fields = {{"Content-Type", "application/json"}}, .body = "{}"});
  Got got = post(engine, std::string(40000, 'x'),
                 {{"Content-Length", "40000"},
                  {"Transfer-Encoding", "identity"},
                  {"Trailer", "X"},
                  {"Cookie", "a=1"},
                  {"Cookie", "b=2"},
                  {"Origin", "http://o"},
                  {"Connection", "keep-alive"},
                  {"Host", "ignored"}});
  ASSERT_TRUE(got.sent) << got.error;
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{}");
  EngineRequest r = engine.request(0);
  EXPECT_EQ(r.requestLine, "POST /route?json=1 HTTP/1.1");
  EXPECT_EQ(r.field("Host"), "127.0.0.1:" + std::to_string(engine.port()));
  EXPECT_EQ(r.field("User-Agent"), std::string(kDefaultUserAgent));
  EXPECT_EQ(r.field("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.count("Transfer-Encoding"), 1);
  EXPECT_EQ(r.count("Content-Length"), 0);
  EXPECT_EQ(r.count("Trailer"), 0);
  EXPECT_EQ(r.count("Host"), 1);
  EXPECT_EQ(r.count("Cookie"), 2);
  EXPECT_EQ(r.field("Origin"), "http://o");
  EXPECT_EQ(r.field("Connection"), "keep-alive");
  EXPECT_EQ(r.field("Accept-Encoding"), "gzip");
  EXPECT_EQ(r.body, std::string(40000, 'x'));
}

// A body far larger than the socket takes while the engine does not read: the writes that
// cannot go out at once wait for room, and every byte arrives in order.
TEST(ClientWire, BodyLargerThanTheSocketWaitsForRoom) {
  FakeEngine engine;
  engine.reply(EngineReply{.body = "ok", .readDelay = 300ms});
  std::string body(8 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>('a' + i % 23);
  Got got = fetch(Call{.url = engine.url(), .body = body, .bodyPiece = 16384});
  ASSERT_TRUE(got.sent) << got.error;
  EXPECT_EQ(got.body, "ok");
  EXPECT_TRUE(engine.request(0).body == body);
}

// Runs `body` on an io_context: one exchange whose answer is handed to `onAnswer`.
void exchange(FakeEngine& engine, ByteSource* body,
              const std::function<Task<void>(Response&)>& onAnswer) {
  net::io_context ioc;
  net::co_spawn(
      ioc,
      [&]() -> Task<void> {
        auto req = newRequest({}, "POST", engine.url(), body);
        auto res = co_await Client(5s).send(std::move(*req));
        EXPECT_TRUE(res) << res.error().message();
        if (res) co_await onAnswer(*res);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run_for(30s);
}

// GCC 12 sees this coroutine's frame, taken from Asio's frame operator new (aligned_alloc
// when its cache is empty), freed by the matching operator delete, and takes the pair for
// mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<std::string> readAll(Response& res) {
  std::string all;
  char buf[4000];
  for (;;) {
    IoResult r = co_await res.read(buf);
    EXPECT_FALSE(r.ec) << r.ec.message();
    if (r.ec || r.bytes == 0) co_return all;
    all.append(buf, r.bytes);
  }
}
#pragma GCC diagnostic pop

// A source that declares its length lets the last chunk go with the last bytes; the engine
// still gets every byte, chunked, whatever the source declared and however it gives them.
TEST(ClientWire, DeclaredLengthsNeverChangeTheBodyOnTheWire) {
  struct Case {
    std::size_t size, piece;
    std::optional<std::uint64_t> length;
  } cases[] = {{300, 300, 300}, {300, 7, 300}, {40000, 40000, 40000}, {16384, 16384, 16384},
               {10, 10, 3},     {10, 4, 3},    {300, 300, 900},       {0, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in pieces of " + std::to_string(c.piece));
    FakeEngine engine;
    std::string text;
    for (std::size_t i = 0; i < c.size; ++i)
      text += char('a' + i % 26);
    StringBody body(text, c.piece, c.length);
    std::string answer;
    exchange(engine, &body, [&](Response& res) -> Task<void> { answer = co_await readAll(res); });
    EngineRequest r = engine.request(0);
    EXPECT_TRUE(r.chunked);
    EXPECT_EQ(r.body, text);
    EXPECT_TRUE(r.raw.ends_with("0\r\n\r\n"));
  }
}

// ready() tells a copy loop whether the next read waits for the engine: never while the engine
// holds the rest back, always once the rest (or the end) is here.
TEST(ClientResponse, ReadyOnlyWhenTheNextReadNeedsNoWait) {
  FakeEngine engine;
  const std::string text(1500, 'r');
  // Chunks of 1000 bytes: the pause falls right after the first chunk and its CRLF.
  engine.reply(
      EngineReply{.body = text, .chunked = true, .pauseInBody = 5 + 1000 + 2, .pause = 300ms});
  // As for readAll: GCC 12 takes this coroutine frame's new and delete for mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  exchange(engine, nullptr, [&](Response& res) -> Task<void> {
    std::string got;
    char buf[4000];
    IoResult r = co_await res.read(buf);
    EXPECT_FALSE(r.ec);
    got.append(buf, r.bytes);
    EXPECT_LE(got.size(), 1000u);
    EXPECT_FALSE(res.ready()); // the engine is pausing
    got += co_await readAll(res);
    EXPECT_EQ(got, text);
    EXPECT_TRUE(res.ready());
  });
#pragma GCC diagnostic pop

  engine.reply(EngineReply{.body = text, .chunked = true});
  exchange(engine, nullptr, [&](Response& res) -> Task<void> {
    EXPECT_TRUE(res.ready()); // one write from the engine: all of it is here
    std::string got;
    char buf[600];
    for (;;) {
      EXPECT_TRUE(res.ready());
      IoResult r = co_await res.read(buf);
      EXPECT_FALSE(r.ec);
      if (r.bytes == 0) break;
      got.append(buf, r.bytes);
    }
    EXPECT_EQ(got, text);
  });

  // A bad chunk is reported by the read that follows.
  engine.reply(EngineReply{.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"});
  exchange(engine, nullptr, [&](Response& res) -> Task<void> {
    EXPECT_TRUE(res.ready());
    char buf[100];
    IoResult r = co_await res.read(buf);
    EXPECT_TRUE(r.ec);
  });
}

TEST(ClientWire, NoBodyMeansContentLengthZero) {
  FakeEngine engine;
  Got got = post(engine);
  ASSERT_TRUE(got.sent) << got.error;
  EngineRequest r = engine.request(0);
  EXPECT_EQ(r.field("Content-Length"), "0");
  EXPECT_EQ(r.count("Transfer-Encoding"), 0);
}

TEST(ClientWire, UserAgentRules) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> expected;
  } cases[] = {
      {{}, std::string(kDefaultUserAgent)},
      {{{"User-Agent", ""}}, std::nullopt},
      {{{"User-Agent", "first"}, {"User-Agent", "second"}}, "first"},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    ASSERT_TRUE(post(engine, std::nullopt, c.fields).sent);
    EngineRequest r = engine.request(0);
    EXPECT_EQ(r.field("User-Agent"), c.expected);
    EXPECT_LE(r.count("User-Agent"), 1);
  }
}

TEST(ClientWire, AuthorizationFromUserInfoUnlessGiven) {
  FakeEngine engine;
  std::string url = "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(engine.port()) + "/a";
  ASSERT_TRUE(fetch(Call{.url = url}).sent);
  ASSERT_TRUE(fetch(Call{.url = url, .fields = {{"Authorization", "Bearer t"}}}).sent);
  EXPECT_EQ(engine.request(0).field("Authorization"), "Basic " + base64Encode("us@er:p:ss"));
  EXPECT_EQ(engine.request(1).field("Authorization"), "Bearer t");
  EXPECT_EQ(engine.request(1).count("Authorization"), 1);
}

TEST(ClientWire, PortOutOfRangeIsRefused) {
  Got got = fetch(Call{.url = "http://127.0.0.1:99999/x"});
  EXPECT_NE(got.error.find("invalid port"), std::string::npos) << got.error;
}

TEST(ClientWire, FieldValuesThatWouldSplitTheHeaderAreRefused) {
  FakeEngine engine;
  Got got = post(engine, std::nullopt, {{"X-Evil", "a\r\nInjected: 1"}});
  EXPECT_FALSE(got.sent);
  EXPECT_NE(got.error.find("invalid header field value"), std::string::npos) << got.error;
  EXPECT_EQ(engine.connections(), 0);
}

TEST(ClientErrors, SchemeHostAndRefusedConnection) {
  int closedPort = [] {
    FakeEngine e;
    return e.port();
  }();
  struct Case {
    std::string url;
    std::string message;
  } cases[] = {
      {"valhalla:8002/route",
       R"(Post "valhalla:8002/route": unsupported protocol scheme "valhalla")"},
      {"http:///route", R"(Post "http:///route": no Host in request URL)"},
      {"http://u:secret@127.0.0.1:" + std::to_string(closedPort) + "/r",
       "Post \"http://u:***@127.0.0.1:" + std::to_string(closedPort) + "/r\": dial tcp 127.0.0.1:" +
           std::to_string(closedPort) + ": connect: Connection refused"},
  };
  for (const auto& c : cases) {
    Got got = fetch(Call{.url = c.url});
    EXPECT_FALSE(got.sent);
    EXPECT_EQ(got.error, c.message);
  }
}

TEST(ClientErrors, ParseFailureRedactsAndCutsAtFragment) {
  Got got = fetch(Call{.url = "http://u:pw@h\t/x#frag"});
  EXPECT_EQ(got.error, R"(parse "http://u:***@h\t/x": invalid control character in URL)");
}

// A URL parsed once serves every request made for it; each request keeps the URL it was made
// with, whatever was parsed after it.
TEST(ClientRequest, AUrlParsedOnceServesEveryRequestMadeForIt) {
  auto a = parseRequestUrl("http://a.example:8002/route?x=1#frag");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->buffer(), "http://a.example:8002/route?x=1");
  EXPECT_FALSE(parseRequestUrl("http://a.example:8002/route\x01"));
  for (int round = 0; round < 2; ++round) {
    Request first = newRequest({}, "POST", *a, nullptr);
    auto second = newRequest({}, "GET", "https://b.example/other", nullptr);
    ASSERT_TRUE(second);
    EXPECT_EQ(first.url, *a) << "the parse is shared, not made again";
    EXPECT_EQ(first.url->buffer(), "http://a.example:8002/route?x=1");
    EXPECT_EQ(second->url->buffer(), "https://b.example/other");
    EXPECT_EQ(second->method, "GET");
  }
}

TEST(ClientRedirects, StatusTable) {
  struct Case {
    int status;
    bool withBody;
    bool followed;
    std::string method; // of the followed request
  } cases[] = {
      {301, true, true, "GET"},   {302, true, true, "GET"},  {303, true, true, "GET"},
      {307, true, false, ""},     {308, true, false, ""},    {307, false, true, "POST"},
      {308, false, true, "POST"}, {302, false, true, "GET"}, {300, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeEngine engine([&](const EngineRequest&, int i) {
      if (i == 0)
        return EngineReply{
            .status = c.status, .fields = {{"Location", "/next?q=2"}}, .body = "moved"};
      return EngineReply{.body = "final"};
    });
    Got got = post(engine, c.withBody ? std::optional<std::string>("payload") : std::nullopt);
    ASSERT_TRUE(got.sent) << got.error;
    if (!c.followed) {
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.body, "moved");
      EXPECT_EQ(got.header.get("Location"), "/next?q=2");
      EXPECT_EQ(engine.requests().size(), 1u);
      continue;
    }
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "final");
    EngineRequest r = engine.request(1);
    EXPECT_EQ(r.requestLine, c.method + " /next?q=2 HTTP/1.1");
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.count("Transfer-Encoding"), 0);
    EXPECT_EQ(r.field("Referer"), engine.url("/route?json=1"));
    EXPECT_EQ(engine.connections(), 1); // the redirect's body was drained, the connection reused
  }
}

TEST(ClientRedirects, NoLocationIsFinal) {
  FakeEngine engine;
  engine.reply(EngineReply{.status = 302, .body = "x"});
  Got got = post(engine);
  ASSERT_TRUE(got.sent);
  EXPECT_EQ(got.status, 302);
}

TEST(ClientRedirects, StopsAfterTenRequests) {
  FakeEngine engine([](const EngineRequest&, int i) {
    return EngineReply{.status = 302, .fields = {{"Location", "/hop" + std::to_string(i + 1)}}};
  });
  Got got = post(engine);
  EXPECT_FALSE(got.sent);
  EXPECT_EQ(got.error, R"(Post "/hop10": stopped after 10 redirects)");
  EXPECT_EQ(engine.requests().size(), 10u);
}

// A Location is read as strictly as the engine's URL: one the URL library alone would take
// ("engine:80a" as port 80) is refused, and nothing is sent on.
TEST(ClientRedirects, UnparsableLocation) {
  struct Case {
    std::string location, cause;
  };
  const Case cases[] = {
      {"http://[::1", R"(missing "]" in host "[::1")"},
      {"http://127.0.0.1:80a/next", R"(invalid port ":80a" after host)"},
      {"http://127.0.0.1:+80/next", R"(invalid port ":+80" after host)"},
      {"/next%zz", R"(invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    FakeEngine engine;
    engine.reply(EngineReply{.status = 301, .fields = {{"Location", c.location}}});
    Got got = post(engine);
    EXPECT_FALSE(got.sent);
    EXPECT_EQ(got.error, "Post \"" + engine.url("/route?json=1") +
                             "\": failed to parse Location header \"" + c.location +
                             "\": " + c.cause);
    EXPECT_EQ(engine.requests().size(), 1u);
  }
}

TEST(ClientRedirects, SensitiveFieldsDroppedFromAnotherHostOnAndRefererRule) {
  FakeEngine engine([](const EngineRequest& r, int i) {
    if (i == 0)
      return EngineReply{
          .status = 302,
          .fields = {{"Location", "http://localhost:" + r.field("Host")->substr(10) + "/b"}}};
    if (i == 1)
      return EngineReply{
          .status = 302,
          .fields = {{"Location", "http://127.0.0.1:" + r.field("Host")->substr(10) + "/c"}}};
    return EngineReply{.body = "done"};
  });
  std::string url = "http://user:pw@127.0.0.1:" + std::to_string(engine.port()) + "/a";
  Got got = fetch(Call{
      .url = url, .fields = {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Keep", "1"}}});
  ASSERT_TRUE(got.sent) << got.error;
  EXPECT_EQ(got.body, "done");
  auto reqs = engine.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].field("Cookie"), "c=1");
  for (int i : {1, 2}) {
    EXPECT_EQ(reqs[i].count("Cookie"), 0) << i;
    EXPECT_EQ(reqs[i].field("X-Keep"), "1") << i;
  }
  EXPECT_EQ(reqs[2].count("Authorization"), 0);
  EXPECT_EQ(reqs[1].field("Referer"), "http://127.0.0.1:" + std::to_string(engine.port()) + "/a");
}

TEST(ClientRedirects, BrowserRefererKept) {
  FakeEngine engine([](const EngineRequest&, int i) {
    if (i == 0) return EngineReply{.status = 303, .fields = {{"Location", "/b"}}};
    return EngineReply{};
  });
  ASSERT_TRUE(post(engine, std::nullopt, {{"Referer", "http://page/"}}).sent);
  EXPECT_EQ(engine.request(1).field("Referer"), "http://page/");
}

TEST(ClientGzip, InflatedOnlyWhenTheClientAskedForIt) {
  std::string text(100000, 'g');
  FakeEngine engine;
  engine.reply(EngineReply{.fields = {{"Content-Type", "text/plain"}}, .body = text, .gzip = true});
  Got plain = post(engine);
  ASSERT_TRUE(plain.sent) << plain.error;
  EXPECT_FALSE(plain.bodyError);
  EXPECT_EQ(plain.body, text);
  EXPECT_FALSE(plain.header.has("Content-Encoding"));
  EXPECT_FALSE(plain.header.has("Content-Length"));

  for (auto field : {std::pair<std::string, std::string>{"Accept-Encoding", "gzip, deflate"},
                     {"Range", "bytes=0-"}}) {
    Got raw = post(engine, std::nullopt, {field});
    ASSERT_TRUE(raw.sent);
    EXPECT_EQ(raw.body, test::gzipEncode(text));
    EXPECT_EQ(raw.header.get("Content-Encoding"), "gzip");
  }
  EXPECT_EQ(engine.request(1).field("Accept-Encoding"), "gzip, deflate");
  EXPECT_EQ(engine.request(2).count("Accept-Encoding"), 0);
}

TEST(ClientGzip, CorruptOrTruncatedBodyIsAReadFailure) {
  std::string good = test::gzipEncode("hello world");
  for (std::string body : {good.substr(0, good.size() - 3), std::string("not gzip at all")}) {
    FakeEngine engine;
    engine.reply(EngineReply{.fields = {{"Content-Encoding", "GZip"}}, .body = body});
    Got got = post(engine);
    ASSERT_TRUE(got.sent);
    EXPECT_TRUE(got.bodyError);
  }
}

TEST(ClientPool, SequentialRequestsShareOneConnection) {
  FakeEngine engine;
  engine.reply(EngineReply{.body = std::string(3000, 'a'), .chunked = true});
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(post(engine, "b").body.size(), 3000u);
  EXPECT_EQ(engine.connections(), 1);
}

// An idle connection is kept by the event loop that used it last; another loop takes it over,
// and it outlives the loop.
TEST(ClientPool, ConnectionsMoveBetweenEventLoopsAndOutliveThem) {
  FakeEngine engine;
  auto once = [&](net::io_context& ioc) {
    bool ok = false;
    net::co_spawn(
        ioc,
        [&]() -> Task<void> {
          auto req = newRequest({}, "POST", engine.url(), nullptr);
          auto res = co_await Client(5s).send(std::move(*req));
          if (!res) co_return;
          co_await readAll(*res);
          ok = true;
        },
        net::detached);
    ioc.restart();
    ioc.run_for(10s);
    return ok;
  };
  auto first = std::make_unique<net::io_context>();
  net::io_context second;
  ASSERT_TRUE(once(*first));
  ASSERT_TRUE(once(second)); // taken over from the first loop
  ASSERT_TRUE(once(*first)); // and back
  first.reset();             // the loop that holds it goes
  ASSERT_TRUE(once(second));
  std::thread other([&] { // a loop on another thread
    net::io_context third;
    EXPECT_TRUE(once(third));
  });
  other.join();
  ASSERT_TRUE(once(second));
  EXPECT_EQ(engine.connections(), 1);
  EXPECT_EQ(engine.requests().size(), 6u);
}

// An exchange that finds no idle connection waits a few turns of its loop before it dials: a
// connection another exchange of the loop finishes with meanwhile goes straight to it, never
// idle. One whose wait is cut short by the loop going away leaves nothing behind.
TEST(ClientPool, AWaitingExchangeGetsTheConnectionOfOneFinishingOnItsLoop) {
  Pool::process().clear();
  FakeEngine engine;
  engine.reply(EngineReply{.body = "answer"});
  std::string first, second;
  {
    net::io_context ioc;
    net::co_spawn(
        ioc,
        [&]() -> Task<void> {
          auto res = co_await Client(5s).send(std::move(*newRequest({}, "POST", engine.url(), {})));
          if (!res) co_return;
          net::co_spawn(
              ioc,
              [&]() -> Task<void> {
                auto again =
                    co_await Client(5s).send(std::move(*newRequest({}, "POST", engine.url(), {})));
                if (again) second = co_await readAll(*again);
              },
              net::detached);
          co_await net::post(ioc, net::use_awaitable); // the second is waiting now
          first = co_await readAll(*res);
        },
        net::detached);
    ioc.run_for(10s);
  }
  EXPECT_EQ(first, "answer");
  EXPECT_EQ(second, "answer");
  EXPECT_EQ(engine.connections(), 1);
  EXPECT_EQ(Pool::process().idleCount(), 1u);

  // Nothing finishes: the waiting exchange dials once its turns are over.
  Pool::process().clear();
  EXPECT_EQ(post(engine).body, "answer");
  EXPECT_EQ(engine.connections(), 2);

  // The loop goes while an exchange waits.
  Pool::process().clear();
  {
    net::io_context ioc;
    bool started = false;
    net::co_spawn(
        ioc,
        [&]() -> Task<void> {
          started = true;
          co_await Client(5s).send(std::move(*newRequest({}, "POST", engine.url(), {})));
          ADD_FAILURE() << "the loop was to go before the exchange went on";
        },
        net::detached);
    while (!started)
      ioc.run_one();
  }
  EXPECT_EQ(engine.connections(), 2);
}

TEST(ClientPool, ConnectionCloseOrUnreadBodyMeansANewConnection) {
  FakeEngine engine;
  ASSERT_TRUE(post(engine, std::nullopt, {{"Connection", "close"}}).sent);
  ASSERT_TRUE(post(engine).sent);
  EXPECT_EQ(engine.connections(), 2);

  // A body closed before its end: the connection is dropped, not pooled.
  engine.reply(EngineReply{.body = std::string(100000, 'z')});
  net::io_context ioc;
  net::co_spawn(
      ioc,
      [&]() -> Task<void> {
        auto req = newRequest({}, "POST", engine.url(), nullptr);
        auto res = co_await Client(5s).send(std::move(*req));
        char buf[10];
        co_await res->read(buf);
      },
      net::detached);
  ioc.run();
  ASSERT_TRUE(post(engine).sent);
  EXPECT_EQ(engine.connections(), 3);
}

TEST(ClientPool, StalePooledConnectionIsRetriedOnceWhenNothingOfTheBodyWent) {
  FakeEngine engine([](const EngineRequest&, int i) { return EngineReply{.hangUp = i == 1}; });
  ASSERT_TRUE(post(engine).sent);
  Got got = post(engine);
  ASSERT_TRUE(got.sent) << got.error;
  EXPECT_EQ(engine.connections(), 2);
  EXPECT_EQ(engine.requests().size(), 3u);

  // With a body the request cannot be replayed.
  FakeEngine engine2([](const EngineRequest&, int i) { return EngineReply{.hangUp = i == 1}; });
  ASSERT_TRUE(post(engine2).sent);
  Got failed = post(engine2, "body");
  EXPECT_FALSE(failed.sent);
  EXPECT_EQ(engine2.requests().size(), 2u);
}

TEST(ClientTimeLimit, BeforeTheHeaderIsASendFailureWithTheNote) {
  FakeEngine engine;
  engine.reply(EngineReply{.delay = 3s});
  Got got = fetch(Call{.url = engine.url(), .timeout = 300ms});
  EXPECT_FALSE(got.sent);
  EXPECT_TRUE(got.error.ends_with(std::string(" ") + std::string(kTimeoutNote))) << got.error;
  EXPECT_LT(got.took, 2500ms);
}

TEST(ClientTimeLimit, DuringTheBodyCutsIt) {
  FakeEngine engine;
  engine.reply(EngineReply{.body = "late", .stallAfterHeader = true});
  Got got = fetch(Call{.url = engine.url(), .timeout = 300ms});
  ASSERT_TRUE(got.sent) << got.error;
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.bodyError);
  EXPECT_LT(got.took, 2500ms);
}

TEST(ClientCancel, AbandonsTheExchangeAtOnce) {
  FakeEngine engine;
  engine.reply(EngineReply{.delay = 5s});
  Got got = fetch(Call{.url = engine.url(), .cancelAfter = 100ms});
  EXPECT_FALSE(got.sent);
  EXPECT_NE(got.error.find("request canceled"), std::string::npos) << got.error;
  EXPECT_LT(got.took, 3s);
}

TEST(ClientMalformed, AnswersThatAreNotHttp) {
  std::string bigHeader = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n";
  struct Case {
    std::string raw;
    bool sendFails; // else the header parses and the body read fails
  } cases[] = {
      {"HTT", true},
      {"HTTP/1.1 abc\r\n\r\n", true},
      {"garbage garbage\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Le", true},
      {bigHeader, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 40));
    FakeEngine engine;
    engine.reply(EngineReply{.raw = c.raw});
    Got got = post(engine);
    if (c.sendFails) {
      EXPECT_FALSE(got.sent);
      EXPECT_FALSE(got.error.empty());
    } else {
      ASSERT_TRUE(got.sent) << got.error;
      EXPECT_TRUE(got.bodyError);
    }
  }
}

// An empty chunked answer whose last chunk comes in three reads.
TEST(ClientResponse, LastChunkInThreePieces) {
  FakeEngine engine;
  engine.reply(EngineReply{
      .rawPieces = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n", "\r", "\n"},
      .pause = 20ms});
  Got got = post(engine);
  ASSERT_TRUE(got.sent) << got.error;
  EXPECT_FALSE(got.bodyError) << got.bodyError.message();
  EXPECT_EQ(got.body, "");
}

TEST(ClientMalformed, BrokenConnectionIsNeverReused) {
  FakeEngine engine([](const EngineRequest&, int i) {
    if (i == 0) return EngineReply{.body = std::string(5000, 'q'), .cutAfter = 2000};
    return EngineReply{};
  });
  Got got = post(engine);
  EXPECT_TRUE(got.bodyError);
  ASSERT_TRUE(post(engine).sent);
  EXPECT_EQ(engine.connections(), 2);
}

TEST(ClientExpect, WaitsForContinueThenSendsTheBody) {
  FakeEngine engine;
  engine.reply(EngineReply{.body = "ok", .interim = {"HTTP/1.1 100 Continue\r\n\r\n"}});
  Got got = post(engine, "payload", {{"Expect", "100-continue"}});
  ASSERT_TRUE(got.sent) << got.error;
  EXPECT_EQ(got.body, "ok");
  EXPECT_EQ(engine.request(0).body, "payload");
  EXPECT_EQ(engine.request(0).field("Expect"), "100-continue");
}

TEST(ClientExpect, SendsTheBodyAfterOneSecondWithoutAnInterimAnswer) {
  FakeEngine engine;
  Got got = post(engine, "payload", {{"Expect", "100-continue"}});
  ASSERT_TRUE(got.sent) << got.error;
  EXPECT_EQ(engine.request(0).body, "payload");
  EXPECT_GE(got.took, 900ms);
}

TEST(ClientExpect, AFinalAnswerInsteadOfContinueEndsTheExchange) {
  FakeEngine engine;
  engine.reply(EngineReply{.status = 417, .body = "no", .readBody = false, .close = true});
  Got got = post(engine, "payload", {{"Expect", "100-continue"}});
  ASSERT_TRUE(got.sent) << got.error;
  EXPECT_EQ(got.status, 417);
}

TEST(ClientHeader, NamesCanonicalAndRepeatedFieldsInOrder) {
  FakeEngine engine;
  engine.reply(EngineReply{.fields = {{"content-type", "a/b"},
                                      {"vary", "A"},
                                      {"VARY", "B"},
                                      {"x_odd", "1"},
                                      {"ETAG", "\"e\""},
                                      {"www-authenticate", "Basic"}}});
  Got got = post(engine);
  ASSERT_TRUE(got.sent);
  EXPECT_EQ(got.header.get("Content-Type"), "a/b");
  ASSERT_TRUE(got.header.find("Vary"));
  EXPECT_EQ(*got.header.find("Vary"), (Fields::Values{"A", "B"}));
  EXPECT_TRUE(got.header.has("X_odd"));
  // Names the parser knows are canonical too, whatever the parser's own spelling.
  EXPECT_EQ(got.header.get("Etag"), "\"e\"");
  EXPECT_EQ(got.header.get("Www-Authenticate"), "Basic");
}

TEST(ClientHeader, StatusBelowOneHundredIsHandedOver) {
  FakeEngine engine;
  engine.reply(EngineReply{.raw = "HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n"});
  Got got = post(engine);
  ASSERT_TRUE(got.sent) << got.error;
  EXPECT_EQ(got.status, 99);
}

// GETs `url` `n` times one after another on `ioc`; gives the bodies, or the send failure.
std::vector<std::string> getsOn(net::io_context& ioc, const std::string& url, int n) {
  std::vector<std::string> out;
  net::co_spawn(
      ioc,
      [&]() -> Task<void> {
        for (int i = 0; i < n; ++i) {
          auto req = newRequest({}, "GET", url, nullptr);
          auto res = co_await Client(5s).send(std::move(*req));
          if (!res) {
            out.push_back("failed: " + res.error().message());
            continue;
          }
          std::string body = co_await readAll(*res);
          out.push_back(std::move(body));
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.restart();
  ioc.run_for(20s);
  return out;
}

TEST(ClientTls, VerifiesTheNameAgainstTheTrustStore) {
  TlsServer server;
  ASSERT_TRUE(server.ok()) << "no test certificate: the openssl command failed";
  std::string port = std::to_string(server.port());
  Got good = fetch(Call{.url = "https://localhost:" + port + "/x"});
  ASSERT_TRUE(good.sent) << good.error;
  EXPECT_EQ(good.body, "secret");
  Got wrongName = fetch(Call{.url = "https://127.0.0.1:" + port + "/x"});
  EXPECT_FALSE(wrongName.sent);
  EXPECT_NE(wrongName.error.find("tls: "), std::string::npos) << wrongName.error;
}

// A TLS connection is reused only on the event loop that made it; when that loop goes, so do
// its connections.
TEST(ClientTls, ConnectionsAreReusedOnTheirOwnEventLoopOnly) {
  TlsServer server;
  ASSERT_TRUE(server.ok()) << "no test certificate: the openssl command failed";
  Pool::process().clear();
  std::string url = "https://localhost:" + std::to_string(server.port()) + "/x";
  const std::vector<std::string> two(2, "secret");
  auto first = std::make_unique<net::io_context>();
  net::io_context second;
  EXPECT_EQ(getsOn(*first, url, 2), two);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(getsOn(second, url, 2), two); // not the first loop's connection
  EXPECT_EQ(getsOn(*first, url, 1), std::vector<std::string>{"secret"});
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(Pool::process().idleCount(), 2u);
  first.reset();
  EXPECT_EQ(Pool::process().idleCount(), 1u);
  EXPECT_EQ(getsOn(second, url, 1), std::vector<std::string>{"secret"});
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests(), 6);
  Pool::process().clear();
}

TEST(ClientTls, ClosedOrStaleParkedConnectionsGiveWayToANewOne) {
  struct Case {
    TlsServer::Mode mode;
    int gets;
    int connections;
    int requests; // as the server saw them
  };
  for (auto c : {Case{TlsServer::Mode::CloseAfter, 3, 3, 3},      // seen closed when taken
                 Case{TlsServer::Mode::HangUpSecond, 2, 2, 3}}) { // closed on the request: retried
    TlsServer server(c.mode);
    ASSERT_TRUE(server.ok()) << "no test certificate: the openssl command failed";
    Pool::process().clear();
    std::string url = "https://localhost:" + std::to_string(server.port()) + "/x";
    net::io_context ioc;
    EXPECT_EQ(getsOn(ioc, url, c.gets), std::vector<std::string>(c.gets, "secret"));
    EXPECT_EQ(server.connections(), c.connections) << int(c.mode);
    EXPECT_EQ(server.requests(), c.requests) << int(c.mode);
    Pool::process().clear();
  }
}

} // namespace
} // namespace routegate::client
