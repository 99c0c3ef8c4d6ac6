// The service's spine over real sockets: start-up and the start line, the health check, the
// router's own answers and the server's fixed replies and connection handling.
#include "tests/support/fixture.hpp"
#include "tests/support/service.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <thread>

namespace routegate::test {
namespace {

using namespace std::chrono_literals;

constexpr int defaultPort = 8080;
// Largest request head in bytes that HeaderBlockLimit expects to be served, counted from the
// request line through the closing blank line. One byte more must get the 431.
constexpr std::size_t headerLimit = 1048576 + 4096;

// True when `s` has the shape of `pattern`, where "9" stands for any digit.
bool hasShape(std::string_view s, std::string_view pattern) {
  // Equal lengths first: the loop indexes both strings by the same i, and a longer text with a
  // matching start must not pass.
  if (s.size() != pattern.size()) return false;
  // A '9' in the pattern accepts any digit, so a pattern can't demand a literal 9. The cast is
  // there because std::isdigit is undefined for negative char values.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != pattern[i])
      return false;
  return true;
}

// The port text of a standard error that holds exactly one start line, or nullopt.
std::optional<std::string> startLinePort(std::string_view text) {
  // The trailing space belongs to the stamp, so the message is expected at offset 20 exactly.
  constexpr std::string_view stamp = "9999/99/99 99:99:99 ";
  constexpr std::string_view message = "Listening on :";
  // The size test has to come first: it keeps back() off an empty string and the later substr
  // calls in range. The shortest text that passes it has 20 + 14 + 1 = 35 characters, which gives
  // an empty port text, not nullopt.
  if (text.size() < stamp.size() + message.size() + 1 || text.back() != '\n' ||
      !hasShape(text.substr(0, stamp.size()), stamp) ||
      text.substr(stamp.size(), message.size()) != message)
    return std::nullopt;
  std::string_view port = text.substr(stamp.size() + message.size());
  // Only the final newline goes. One that is still left means a second line was written, so
  // "8080\nmore\n" is refused where "8080\n" gives "8080".
  port.remove_suffix(1);
  if (port.find('\n') != std::string_view::npos) return std::nullopt;
  return std::string(port);
}

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
bool isHttpDate(std::string_view d) {
  // Each name takes four characters with its space, so a whole name is found at a multiple of 4:
  // "Tue " at 4, "Mar " at 8. A name that is missing gives npos, the largest size_t, whose
  // remainder is 3, so it fails the same test. Whether the weekday fits the date is not checked.
  constexpr std::string_view days = "Mon Tue Wed Thu Fri Sat Sun ";
  constexpr std::string_view months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ";
  if (d.size() != 29) return false;
  // The names are overwritten with fixed letters so that hasShape can check the digits and
  // punctuation around them. The length check above keeps both replace positions in range.
  std::string shape(d);
  shape.replace(0, 3, "Www");
  shape.replace(8, 3, "Mmm");
  return hasShape(shape, "Www, 99 Mmm 9999 99:99:99 GMT") &&
         days.find(std::string(d.substr(0, 3)) + " ") % 4 == 0 &&
         months.find(std::string(d.substr(8, 3)) + " ") % 4 == 0;
}

// Every caller here passes false for waitUntilListening: these tests read the start line first and
// look for the listening socket themselves, or expect the service to end without one.
ServiceOptions options(std::map<std::string, std::string> env, bool waitUntilListening) {
  ServiceOptions o;
  o.env = std::move(env);
  o.waitUntilListening = waitUntilListening;
  return o;
}

// Waits (bounded) until the child has written a whole line to standard error.
std::string firstLine(Service& s) {
  // On a timeout the text read so far is returned without a newline. startLinePort then gives
  // nullopt, so the caller's comparison fails and prints the text.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string text;
  while ((text = s.stderrText()).find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  return text;
}

std::string get(std::string_view target) { return makeRequest("GET", target); }

// A failed ASSERT leaves only this helper, not the test that called it. A test that goes on to
// dereference the reply must therefore assert it again itself.
void expectHealth(const std::optional<Reply>& r, bool head = false) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  // This holds for HEAD as well: the length stays that of "ok" although no body follows.
  EXPECT_EQ(r->field("Content-Length"), "2");
  EXPECT_EQ(r->field("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_TRUE(r->field("Date"));
  EXPECT_TRUE(isHttpDate(*r->field("Date"))) << *r->field("Date");
  EXPECT_EQ(r->body, head ? "" : "ok");
  EXPECT_TRUE(r->complete);
}

// A listening socket on every IPv4 address of `port`, closed with the object.
struct Listener {
  // -1 means that no socket is held; the destructor then closes nothing, and a test can see that
  // the port was not taken.
  int fd = -1;
  explicit Listener(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// startLinePort accepts a single line only, so this also shows that nothing else was written to
// standard error by then.
TEST(StartUp, WritesStartLineWithConfiguredPort) {
  Service s;
  std::string text = s.stderrText();
  EXPECT_EQ(startLinePort(text), std::to_string(s.port())) << text;
  expectHealth(exchange(s.port(), get("/healthz")));
}

// PORT unset and PORT empty (even with a .env naming another port) both mean 8080. Both cases
// share one test so that they never race each other for the port.
TEST(StartUp, UnsetOrEmptyPortMeans8080) {
  const int envPort = freePort();
  struct Case {
    const char* name;
    ServiceOptions options;
  };
  Case cases[] = {{"unset", options({}, false)}, {"empty", options({{"PORT", ""}}, false)}};
  cases[0].options.setPort = false;
  cases[1].options.files[".env"] = "PORT=" + std::to_string(envPort) + "\n";
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `make test` runs it in a network namespace of its own, where the port is free
    // (tests/e2e/with_own_network.sh).
    ASSERT_TRUE(portIsFree(defaultPort)) << "port 8080 is in use";
    Service s(c.options);
    EXPECT_EQ(s.port(), defaultPort);
    std::string text = firstLine(s);
    EXPECT_EQ(startLinePort(text), "8080") << text;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (s.running() && !canConnect(defaultPort) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(s.running()) << "the service ended before it listened on 8080";
    EXPECT_EQ(listeningPorts(s.pid()), std::vector<int>{defaultPort});
    expectHealth(exchange(defaultPort, get("/healthz")));
  }
}

TEST(StartUp, PortZeroLetsTheSystemChoose) {
  Service s(options({{"PORT", "0"}}, false));
  std::string text = firstLine(s);
  // The start line repeats the configured text, not the port the system chose, so the real one has
  // to be read from the process's listening sockets.
  EXPECT_EQ(startLinePort(text), "0") << text;
  std::vector<int> ports;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The assignment inside the condition keeps the last result, which the assertion below checks
  // before front() is used on it.
  while (s.running() && (ports = listeningPorts(s.pid())).empty() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(ports.empty()) << "no listening socket";
  EXPECT_NE(ports.front(), 0);
  expectHealth(exchange(ports.front(), get("/healthz")));
}

TEST(StartUp, PortInUseEndsWithStatusZeroAfterStartLine) {
  const int port = freePort();
  // Bound before the service starts and held until the test returns, so the service can't get the
  // port at any moment. The check on fd catches the case where the port was lost between
  // freePort() and here.
  Listener taken(port);
  ASSERT_GE(taken.fd, 0);
  Service s(options({{"PORT", std::to_string(port)}}, false));
  EXPECT_EQ(s.waitForExit(10s), 0);
  std::string text = s.stderrText();
  EXPECT_EQ(startLinePort(text), std::to_string(port)) << text; // and nothing else
}

TEST(StartUp, PortNamingNoPortEndsWithStatusZero) {
  Service s(options({{"PORT", "no-such-port"}}, false));
  EXPECT_EQ(s.waitForExit(10s), 0);
  std::string text = s.stderrText();
  // The port text reaches the start line unchanged, even though it names no port.
  EXPECT_EQ(startLinePort(text), "no-such-port") << text;
}

// One Service is started before the first test of the suite and deleted after the last. The tests
// share it, so none may stop it or leave it unable to answer; each opens its own connections.
class Spine : public ::testing::Test {
protected:
  static void SetUpTestSuite() { service_ = new Service(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static int port() { return service_->port(); }
  // A pointer, so that the service starts in SetUpTestSuite and not during static initialization.
  static Service* service_;
};
Service* Spine::service_ = nullptr;

TEST_F(Spine, HealthCheckAnyMethod) {
  for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
    SCOPED_TRACE(method);
    expectHealth(exchange(port(), makeRequest(method, "/healthz", {}, "ignored body")));
  }
  expectHealth(exchange(port(), get("/healthz?verbose=1")));

  // HEAD: the same header block, and no body: the next reply on the connection follows at once.
  RawClient c(port());
  // Both requests go out in one send. A body wrongly sent after the HEAD reply would stand in
  // front of the second status line and spoil the reading of `after`.
  ASSERT_TRUE(c.send(makeRequest("HEAD", "/healthz") + get("/healthz")));
  auto head = c.readReply(true);
  expectHealth(head, true);
  auto after = c.readReply();
  expectHealth(after);
  ASSERT_TRUE(head && after);
  // Date is left out because the two replies may be written in different seconds. The lambda
  // filters a copy, so the replies stay whole.
  auto withoutDate = [](const Reply& r) {
    auto f = r.fields;
    std::erase_if(f, [](const auto& kv) { return kv.first == "Date"; });
    return f;
  };
  EXPECT_EQ(withoutDate(*head), withoutDate(*after));
}

// What the router decides, seen from outside: a redirect (to an absolute path), the health
// check, or some handler (the relay and the static site answer for themselves; only "not the
// router" is asserted).
TEST_F(Spine, RouterOutcomes) {
  struct Case {
    const char* method;
    const char* target;
    const char* location; // a 301 to this, "health", or "" for another handler
  };
  const Case cases[] = {
      {"GET", "/healthz", "health"},
      {"POST", "/healthz?x=1", "health"},
      {"GET", "/heal%74hz", "health"},
      {"GET", "/route", ""},
      {"GET", "/static/", ""},
      {"GET", "/static/app.js", ""},
      {"GET", "/static/css/site.css", ""},
      {"GET", "/", ""},
      {"GET", "/index.html", ""},
      {"GET", "/healthz/", ""},
      {"GET", "/route/", ""},
      {"GET", "/Route", ""},
      {"GET", "/healthz/x", ""},
      {"GET", "/%2E%2E/x", ""},
      {"DELETE", "/nothing/here", ""},
      {"GET", "/static", "/static/"},
      {"GET", "/static?v=2", "/static/?v=2"},
      {"GET", "//static", "/static/"},
      {"GET", "//healthz", "/healthz"},
      {"GET", "/a/../route?x=1", "/route?x=1"},
      {"POST", "//route?x=1", "/route?x=1"},
      {"GET", "/./", "/"},
      {"GET", "/static//app.js", "/static/app.js"},
      {"GET", "/static/../healthz", "/healthz"},
      {"GET", "http://example.com//healthz?a=b", "/healthz?a=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = exchange(port(), makeRequest(c.method, c.target));
    ASSERT_TRUE(r);
    std::string_view want = c.location;
    if (want == "health") {
      expectHealth(r);
    } else if (want.empty()) {
      // The static site redirects too, but always to a relative target.
      if (r->status == 301) {
        // A 301 without a Location fails too, since the fallback "/" is just what is refused here.
        EXPECT_NE(r->field("Location").value_or("/").substr(0, 1), "/");
      }
      EXPECT_NE(r->status, 405);
      EXPECT_FALSE(r->status == 200 && r->body == "ok");
    } else {
      EXPECT_EQ(r->statusLine, "HTTP/1.1 301 Moved Permanently");
      EXPECT_EQ(r->field("Location"), c.location);
    }
  }
}

TEST_F(Spine, RedirectBodyByMethod) {
  // The quotes and the ampersand show the two treatments of one target: Location carries them as
  // sent, while the HTML body has them escaped as &#39; and &amp;.
  auto r = exchange(port(), get("/static?q='a'&b"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->field("Location"), "/static/?q='a'&b");
  EXPECT_EQ(r->field("Content-Type"), "text/html; charset=utf-8");
  const std::string body = "<a href=\"/static/?q=&#39;a&#39;&amp;b\">Moved Permanently</a>.\n\n";
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(r->field("Content-Length"), std::to_string(body.size()));
  EXPECT_TRUE(r->field("Date"));

  // Three requests in one send: HEAD gets the Content-Type without the body, POST gets neither.
  // The health check at the end fails if either redirect left stray bytes on the connection.
  RawClient c(port());
  ASSERT_TRUE(
      c.send(makeRequest("HEAD", "/static") + makeRequest("POST", "/static") + get("/healthz")));
  auto head = c.readReply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 301);
  EXPECT_EQ(head->field("Location"), "/static/");
  EXPECT_EQ(head->field("Content-Type"), "text/html; charset=utf-8");
  auto post = c.readReply();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 301);
  EXPECT_EQ(post->field("Location"), "/static/");
  EXPECT_FALSE(post->field("Content-Type"));
  EXPECT_EQ(post->body, "");
  expectHealth(c.readReply());
}

TEST_F(Spine, AsteriskTarget) {
  RawClient c(port());
  ASSERT_TRUE(
      c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + get("/healthz")));
  auto options = c.readReply();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(options->field("Content-Length"), "0");
  EXPECT_EQ(options->body, "");
  expectHealth(c.readReply()); // the body was read off, not taken for the next request

  // A connection of its own, because this answer closes it. Its body is empty, unlike the fixed
  // 400 for malformed requests, which carries a text.
  RawClient g(port());
  ASSERT_TRUE(g.send("GET * HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto bad = g.readReply();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(bad->field("Connection"), "close");
  EXPECT_EQ(bad->body, "");
  EXPECT_TRUE(g.closedByPeer());
}

// `total` must be at least 43, the 39 bytes of head plus the 4 of tail; below that the unsigned
// subtraction wraps around to a huge padding length. For headerLimit the padding is 1052672 - 43 =
// 1052629 bytes.
std::string requestOfSize(std::size_t total) {
  std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  return head + std::string(total - head.size() - tail.size(), 'p') + tail;
}

TEST_F(Spine, HeaderBlockLimit) {
  std::string fits = requestOfSize(headerLimit);
  // Guards the helper: with a wrong size the two requests would no longer lie on either side of
  // the limit.
  ASSERT_EQ(fits.size(), headerLimit);
  expectHealth(exchange(port(), fits));

  RawClient c(port());
  // The result of send is not checked, as the server may answer and close before it has taken all
  // the bytes.
  c.send(requestOfSize(headerLimit + 1));
  // The reply has no Content-Length, so the close marks the end of its body; readAll compares
  // everything up to there.
  EXPECT_EQ(c.readAll(), "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                         "Content-Type: text/plain; charset=utf-8\r\n"
                         "Connection: close\r\n"
                         "\r\n"
                         "431 Request Header Fields Too Large");
}

TEST_F(Spine, MalformedRequestGetsFixed400) {
  // In order: a field line without a colon, a space before the colon, two lengths that disagree, a
  // length that is no number, and a line that is no request line.
  const char* cases[] = {
      "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n",
      "this is not http\r\n\r\n",
  };
  const std::string expected = "HTTP/1.1 400 Bad Request\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n"
                               "Connection: close\r\n"
                               "\r\n"
                               "400 Bad Request";
  for (const char* request : cases) {
    SCOPED_TRACE(request);
    RawClient c(port());
    c.send(request);
    std::string reply = c.readAll();
    // Must be an ASSERT: on a reply shorter than `expected`, the substr below would throw.
    ASSERT_EQ(reply.substr(0, expected.size()), expected);
    // A reason may follow the status text.
    std::string rest = reply.substr(expected.size());
    EXPECT_TRUE(rest.empty() || rest.rfind(": ", 0) == 0) << rest;
  }
}

TEST_F(Spine, KeepAliveAndPipelining) {
  RawClient c(port());
  ASSERT_TRUE(c.send(get("/healthz")));
  expectHealth(c.readReply());
  ASSERT_TRUE(c.send(get("/healthz")));
  expectHealth(c.readReply());

  // Above, the second request waited for the first answer; here both are sent together, and the
  // answers must come back in the order of the requests.
  ASSERT_TRUE(c.send(get("/healthz") + get("/static")));
  expectHealth(c.readReply());
  auto second = c.readReply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 301);
  EXPECT_EQ(second->field("Location"), "/static/");
}

// A client that ends its side right behind a request on a kept-alive connection gets the answer
// and then the close, whichever request it was: the end came with the request's bytes, and no
// later event tells of it (the connection was left open for good).
TEST_F(Spine, ClientEndRightBehindARequestClosesTheConnection) {
  for (int before : {0, 1, 2}) {
    SCOPED_TRACE(std::to_string(before) + " requests before");
    RawClient c(port());
    for (int i = 0; i < before; ++i) {
      ASSERT_TRUE(c.send(get("/healthz")));
      expectHealth(c.readReply());
    }
    ASSERT_TRUE(c.send(get("/healthz")));
    c.shutdownWrite();
    expectHealth(c.readReply());
    EXPECT_TRUE(c.closedByPeer(5s));
  }
}

// Three separate loops, so that all 200 connections are open before the first request goes out and
// all requests are sent before the first answer is read. Merged into one loop, they would serve
// one client after another.
TEST_F(Spine, ManyConcurrentConnections) {
  constexpr int count = 200;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < count; ++i)
    clients.push_back(std::make_unique<RawClient>(port()));
  for (auto& c : clients)
    ASSERT_TRUE(c->send(get("/healthz")));
  for (auto& c : clients)
    expectHealth(c->readReply());
}

} // namespace
} // namespace routegate::test
