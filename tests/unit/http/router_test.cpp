/*
 * Drives the router with hand-built requests and checks which handler ran or which answer the
 * router gave itself. The fixture's handlers note in seen what they were handed, a recording
 * writer keeps the status, fields and body, and no socket is involved. Each request runs to its
 * end on a private io_context, so results can be read as soon as serve returns. Writer and notes
 * outlive a request, so a test that sends several through one fixture resets what it checks again.
 */
#include "lib/http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <string>

namespace routegate::http {
namespace {

// Holds an answer in memory. Every write succeeds at once, so a result never depends on buffering
// or on a failing peer.
class RecordingWriter : public ResponseWriter {
public:
  Fields& header() override { return fields; }
  void writeHeader(int s) override {
    // The first status stays: a later writeHeader, or the 200 that a write implies, cannot replace
    // it.
    if (status == 0) status = s;
  }
  Task<error_code> write(std::string_view bytes) override {
    if (status == 0) status = 200;
    body.append(bytes);
    co_return error_code{};
  }
  bool writeNow(std::string_view bytes) override {
    if (status == 0) status = 200;
    body.append(bytes);
    return true;
  }
  Task<error_code> flush() override { co_return error_code{}; }
  void streamBody() override {}
  Task<error_code> sendFile(int, std::uint64_t, std::uint64_t) override { co_return error_code{}; }
  void abort() override {}
  bool headerSent() const override { return false; }

  Fields fields;
  int status = 0;
  std::string body;
};

// A body of `size` bytes that counts what was taken from it.
class CountingBody : public BodyReader {
public:
  // has_ is fixed here, so hasBody stays true after the bytes have been read.
  explicit CountingBody(std::size_t size) : left_(size), has_(size > 0) {}
  Task<IoResult> read(std::span<char> buf) override {
    // Reads are capped by the buffer and by what is left. With 10000 bytes and a 4096 byte buffer
    // they give 4096, 4096, 1808, then 0 without an error.
    std::size_t n = std::min(buf.size(), left_);
    left_ -= n;
    taken += n;
    co_return IoResult{{}, n};
  }
  bool hasBody() const override { return has_; }
  std::size_t taken = 0;

private:
  std::size_t left_;
  bool has_;
};

// Splits the target at its first '?': "/healthz?probe=1" gives the path "/healthz" and the raw
// query "probe=1". For "*" the url is left empty, as there is no path to parse.
Request makeRequest(std::string method, std::string target, int version = 11) {
  Request r;
  r.method = std::move(method);
  // Copied, not moved: the view t below still reads target.
  r.target = target;
  r.version = version;
  if (target != "*") {
    std::string_view t = target;
    std::size_t q = t.find('?');
    if (q != std::string_view::npos) r.url.rawQuery = std::string(t.substr(q + 1));
    EXPECT_TRUE(r.url.setEscapedPath(t.substr(0, q)));
  }
  return r;
}

struct Seen {
  std::string handler; // which handler ran, "" for none
  std::string target;
  std::string path;
  std::string rawPath;
};

class RouterTest : public ::testing::Test {
protected:
  RouterTest() {
    // The returned lambda is a coroutine that reads its captures through the closure, so the
    // closure must live until the coroutine has finished.
    auto record = [this](std::string name) {
      return [this, name](ResponseWriter& w, Request& r) -> Task<void> {
        seen = {name, r.target, r.url.path, r.url.rawPath};
        // A status the router's own answers here (200, 301, 400) don't use, so 299 shows that a
        // handler wrote it.
        w.writeHeader(299);
        co_return;
      };
    };
    router.handle("/static/", record("static"));
    router.handle("/healthz", record("health"));
    router.handle("/route", record("relay"));
    router.handle("/", record("page"));
  }

  // Runs the coroutine until the context has no work left, which keeps the references to w and r
  // valid throughout. An exception is kept by the completion handler and thrown again after run,
  // so that it reaches the test.
  void serve(Request& r) {
    net::io_context ioc;
    std::exception_ptr failure;
    net::co_spawn(ioc, router.serve(w, r), [&](std::exception_ptr e) { failure = e; });
    ioc.run();
    if (failure) std::rethrow_exception(failure);
  }

  Seen serve(std::string method, std::string target) {
    Request r = makeRequest(std::move(method), std::move(target));
    serve(r);
    return seen;
  }

  // As a connection does: the immediate pass first, the coroutine when it declines.
  Seen serveInlineFirst(std::string method, std::string target) {
    Request r = makeRequest(std::move(method), std::move(target));
    // The writer is not reset between the two passes: anything a declining answerNow had written
    // would still show in the result.
    if (!router.answerNow(w, r)) serve(r);
    return seen;
  }

  Router router;
  RecordingWriter w;
  Seen seen;
};

TEST_F(RouterTest, PicksHandlerOrRedirects) {
  struct Case {
    const char* method;
    const char* target;
    const char* handler;  // expected handler, or "" for a redirect
    const char* location; // expected Location of the 301
  };
  // Cleaning and the added slash come in one redirect: "//static" goes straight to "/static/".
  // Only literal dots and slashes are cleaned: "/static/%2E%2E/x" still reaches the static
  // handler, and the %2F in "/healthz%2F" does not end a segment, so the page handler gets it.
  const Case cases[] = {
      {"GET", "/healthz", "health", ""},
      {"POST", "/healthz", "health", ""},
      {"DELETE", "/healthz?probe=1", "health", ""},
      {"GET", "/route", "relay", ""},
      {"POST", "/route", "relay", ""},
      {"PATCH", "/route", "relay", ""},
      {"GET", "/static/", "static", ""},
      {"GET", "/static/app.js", "static", ""},
      {"GET", "/static/css/site.css", "static", ""},
      {"GET", "/", "page", ""},
      {"GET", "/index.html", "page", ""},
      {"GET", "/healthz/", "page", ""},
      {"GET", "/route/", "page", ""},
      {"GET", "/Route", "page", ""},
      {"GET", "/HEALTHZ", "page", ""},
      {"GET", "/healthz/x", "page", ""},
      {"GET", "/staticx", "page", ""},
      // Segments are compared decoded.
      {"GET", "/heal%74hz", "health", ""},
      {"GET", "/%73tatic/app.js", "static", ""},
      {"GET", "/healthz%2F", "page", ""},
      {"GET", "/static/%2E%2E/x", "static", ""},
      {"GET", "/static", "", "/static/"},
      {"GET", "/static?v=2", "", "/static/?v=2"},
      {"GET", "/%73tatic", "", "/static/"},
      {"GET", "//static", "", "/static/"},
      {"GET", "/x/../static", "", "/static/"},
      {"GET", "//healthz", "", "/healthz"},
      {"GET", "/a/../route?x=1", "", "/route?x=1"},
      {"GET", "/./", "", "/"},
      {"GET", "/static//app.js", "", "/static/app.js"},
      {"GET", "/static/../healthz", "", "/healthz"},
      {"GET", "/..", "", "/"},
      {"GET", "/a/b/..", "", "/a"},
      {"GET", "/a/b/../", "", "/a/"},
      {"GET", "/a/./b/", "", "/a/b/"},
      {"GET", "/a%20b//c", "", "/a%20b/c"},
      {"GET", "/%7Euser//x", "", "/%7Euser/x"}, // the form as sent, not re-escaped
  };
  for (const Case& c : cases) {
    // Both ways of serving must give the same answer for every row.
    for (bool inlineFirst : {false, true}) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target + (inlineFirst ? ", inline first" : ""));
      // Without a fresh writer the status of the row before would stay, since the first one wins.
      w = RecordingWriter{};
      seen = Seen{};
      Seen s = inlineFirst ? serveInlineFirst(c.method, c.target) : serve(c.method, c.target);
      EXPECT_EQ(s.handler, c.handler);
      if (*c.handler) {
        EXPECT_EQ(w.status, 299);
        EXPECT_FALSE(w.fields.has("Location"));
      } else {
        EXPECT_EQ(w.status, 301);
        EXPECT_EQ(w.fields.get("Location"), c.location);
      }
    }
  }
}

// Only path is decoded; rawPath, the target and the query keep their escapes, so %41 does not
// become A.
TEST_F(RouterTest, HandlerGetsRequestUnchanged) {
  Request r = makeRequest("GET", "/%2E%2E/x?q=%41");
  serve(r);
  EXPECT_EQ(seen.handler, "page");
  EXPECT_EQ(seen.path, "/../x");
  EXPECT_EQ(seen.rawPath, "/%2E%2E/x");
  EXPECT_EQ(seen.target, "/%2E%2E/x?q=%41");
  EXPECT_EQ(r.url.rawQuery, "q=%41");
  EXPECT_EQ(w.status, 299);
}

TEST_F(RouterTest, EmptyPathRedirectsToRoot) {
  // Built by hand, because the path must stay empty, as for an absolute target with nothing after
  // the host.
  Request r;
  r.method = "GET";
  r.target = "http://example.com";
  serve(r);
  EXPECT_EQ(seen.handler, "");
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.fields.get("Location"), "/");
}

// GET gets a type and a body, HEAD the same type without the body, and POST neither.
TEST_F(RouterTest, RedirectBodyDependsOnMethod) {
  serve("GET", "/static");
  EXPECT_EQ(w.fields.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body, "<a href=\"/static/\">Moved Permanently</a>.\n\n");

  w = RecordingWriter{};
  serve("HEAD", "/static");
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.fields.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body, "");

  w = RecordingWriter{};
  Seen s = serve("POST", "//route?x=1");
  EXPECT_EQ(s.handler, "");
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.fields.get("Location"), "/route?x=1");
  EXPECT_FALSE(w.fields.has("Content-Type"));
  EXPECT_EQ(w.body, "");
}

// The Location field carries the query as sent; only the copy inside the HTML is escaped.
TEST_F(RouterTest, RedirectBodyEscapesLocation) {
  serve("GET", "/static?a=1&b=<i>\"'");
  EXPECT_EQ(w.fields.get("Location"), "/static/?a=1&b=<i>\"'");
  EXPECT_EQ(w.body,
            "<a href=\"/static/?a=1&amp;b=&lt;i&gt;&#34;&#39;\">Moved Permanently</a>.\n\n");

  w = RecordingWriter{};
  serve("GET", "//it's&more");
  EXPECT_EQ(w.fields.get("Location"), "/it's&more");
  EXPECT_EQ(w.body, "<a href=\"/it&#39;s&amp;more\">Moved Permanently</a>.\n\n");
}

TEST_F(RouterTest, AsteriskTarget) {
  // Larger than the 4096 bytes checked below, so the upper bound would catch a router that reads
  // the whole body.
  CountingBody body(10000);
  Request options = makeRequest("OPTIONS", "*");
  options.body = &body;
  serve(options);
  EXPECT_EQ(seen.handler, "");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.fields.get("Content-Length"), "0");
  EXPECT_EQ(w.body, "");
  EXPECT_GT(body.taken, 0u);
  EXPECT_LE(body.taken, 4096u);

  struct Case {
    int version;
    bool close;
  };
  // HTTP/1.1 keeps connections open by default, so the close has to be spelled out; for 1.0 the
  // field is left away.
  for (Case c : {Case{11, true}, Case{10, false}}) {
    w = RecordingWriter{};
    Request get = makeRequest("GET", "*", c.version);
    serve(get);
    EXPECT_EQ(seen.handler, "");
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.fields.has("Connection"), c.close);
    if (c.close) {
      EXPECT_EQ(w.fields.get("Connection"), "close");
    }
    EXPECT_EQ(w.body, "");
  }
}

// The most specific pattern wins: "/a/c" falls to "/a/", and "/a/%62" decodes to the literal
// "/a/b".
TEST(RouterPrecedence, LiteralBeatsSubtreeWhateverTheOrder) {
  std::string ran;
  auto named = [&ran](std::string name) {
    return [&ran, name](ResponseWriter&, Request&) -> Task<void> {
      ran = name;
      co_return;
    };
  };
  struct Case {
    const char* target;
    const char* handler;
  };
  // The literal added last, and first (the routes added after it move the ones before).
  for (bool literalFirst : {false, true}) {
    Router router;
    if (literalFirst) router.handle("/a/b", named("a-b"));
    router.handle("/", named("root"));
    router.handle("/a/", named("a-tree"));
    router.handle("/a/b/", named("a-b-tree"));
    if (!literalFirst) router.handle("/a/b", named("a-b"));
    for (Case c : {Case{"/a/b", "a-b"}, Case{"/a/%62", "a-b"}, Case{"/a/b/", "a-b-tree"},
                   Case{"/a/b/c", "a-b-tree"}, Case{"/a/c", "a-tree"}, Case{"/b", "root"}}) {
      SCOPED_TRACE(std::string(c.target) + (literalFirst ? ", literal first" : ""));
      RecordingWriter w;
      Request r = makeRequest("GET", c.target);
      // Cleared so that a request no handler took cannot pass with the name left by the one
      // before.
      ran.clear();
      net::io_context ioc;
      net::co_spawn(ioc, router.serve(w, r), [](std::exception_ptr e) {
        // Thrown from a completion handler, the exception comes out of ioc.run() below.
        if (e) std::rethrow_exception(e);
      });
      ioc.run();
      EXPECT_EQ(ran, c.handler);
    }
  }
}

} // namespace
} // namespace routegate::http
