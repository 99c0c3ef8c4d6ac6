// One connection's life: refused requests, the header limit, bodies, 100-continue, pipelining,
// a failing handler and the client going away.
#include "lib/http/connection.hpp"

#include "lib/http/request_body.hpp"
#include "lib/http/request_parser.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/unit/http/loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

namespace routegate::http {
namespace {

using namespace std::chrono_literals;
using routegate::test::RawClient;
using routegate::test::Reply;
using test::LoopbackServer;

// Handlers add to these two counters while the test thread polls them, hence atomics. They are
// shared by the whole test program and not reset, so a test notes the value beforehand and
// compares against that.
std::atomic<int> cancelled{0};
std::atomic<int> finishedWaits{0};

// GCC 12 sees this coroutine's frame, taken from Asio's frame operator new (aligned_alloc
// when its cache is empty), freed by the matching operator delete, and takes the pair for
// mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<std::string> readBody(Request& r) {
  std::string body;
  char buf[1000];
  for (;;) {
    // The error is checked before the byte count: a read of zero bytes without an error is the end
    // of the body, and a failed read must not be taken for that.
    IoResult res = co_await r.body->read(buf);
    // A failure is returned as text instead of thrown, so /echo sends it as part of its answer,
    // where a client can see it. Bytes gathered before the failure are dropped.
    if (res.ec) co_return "read failed: " + res.ec.message();
    if (res.bytes == 0) co_return body;
    body.append(buf, res.bytes);
  }
}
#pragma GCC diagnostic pop

// Waits `d` unless the request's cancellation ends the wait first.
Task<void> waitOrCancel(Request& r, std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  // With as_tuple the wait's outcome comes back as a value. Without it a cancelled wait would
  // throw out of the handler, and neither counter would move.
  auto [ec] = co_await t.async_wait(
      net::bind_cancellation_slot(r.watchClientGone(), net::as_tuple(net::use_awaitable)));
  if (ec == net::error::operation_aborted)
    ++cancelled;
  else
    ++finishedWaits;
}

// Picks the behaviour by path alone, whatever the method. /small answers without touching the
// body, which the unread-body and 100-continue tests rely on. An unknown path and /read-then-wait
// return without writing anything.
Task<void> handle(ResponseWriter& w, Request& r) {
  const std::string& p = r.url.path;
  if (p == "/small") {
    co_await w.write("small");
  } else if (p == "/echo") {
    // The body is read to its end before the first write, so the client gets its answer after its
    // whole body was taken or a read failed. hasBody() is asked after that and still tells how the
    // request was framed.
    std::string body = co_await readBody(r);
    co_await w.write(r.body->hasBody() ? "has body:" : "no body:");
    co_await w.write(body);
  } else if (p == "/inspect") {
    std::string out = r.method + " " + r.target + "\npath=" + r.url.path +
                      "\nquery=" + r.url.rawQuery + "\nhost=" + r.host +
                      "\nversion=" + std::to_string(r.version) + "\n";
    // One line per value, so a field sent twice shows up twice under its one name, with the values
    // in the order they are stored.
    for (const auto& [name, values] : r.fields)
      for (const auto& v : values)
        out += name + ": " + v + "\n";
    co_await w.write(out);
  } else if (p == "/peer") {
    co_await w.write(r.remoteAddress);
  } else if (p == "/throw") {
    // Thrown before any write, so no part of an answer has been given to the writer when the
    // handler fails.
    throw std::runtime_error("boom");
  } else if (p == "/wait") {
    // Longer than the 10 seconds waitFor polls, so a wait that is not cancelled fails its test
    // instead of ending by itself in time.
    co_await waitOrCancel(r, 20s);
    co_await w.write("waited");
  } else if (p == "/wait-short") {
    // Long enough for a test to sleep 50ms, send another request and still find this handler
    // waiting.
    co_await waitOrCancel(r, 300ms);
    co_await w.write("waited");
  } else if (p == "/read-then-wait") {
    // The body is consumed first and its text ignored, so the wait for the client's going away
    // starts with the request fully read.
    co_await readBody(r);
    co_await waitOrCancel(r, 20s);
  }
}

// Host is included because an HTTP/1.1 request without it is refused, as the NoHost case shows.
std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

struct Refused {
  const char* name;
  // A std::string rather than a C string, so that a request can carry a NUL byte; NulInValue
  // passes an explicit length for the same reason.
  std::string request;
};

// The case's name where a failure names the parameter, instead of a dump of its bytes.
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class RefusedRequest : public ::testing::TestWithParam<Refused> {};

// The whole reply is compared, so any byte beyond the fixed 400 fails the case. In GzipLast, for
// instance, an answer to the GET that follows the refused head would show up here.
TEST_P(RefusedRequest, Gets400AndClose) {
  LoopbackServer server(handle);
  RawClient client(server.port());
  ASSERT_TRUE(client.send(GetParam().request));
  EXPECT_EQ(client.readAll(), badRequestReply);
}

// Some faults appear in two shapes so that neither field order nor line splitting matters:
// LengthAndChunked and ChunkedAndLength swap the same two fields, and ChunkedThenGzip and
// ChunkedThenGzipLine give the same codings on one line and on two. The names become test names,
// so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Connection, RefusedRequest,
    ::testing::Values(
        Refused{"LengthAndChunked", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        Refused{"ChunkedAndLength",
                "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                "Content-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        Refused{"DifferingLengths",
                "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"
                "hello!"},
        Refused{"LengthNotANumber", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5x\r\n\r\n"},
        Refused{"NegativeLength", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n"},
        Refused{"GzipLast",
                "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nGET /small "
                "HTTP/1.1\r\nHost: a\r\n\r\n"},
        Refused{"ChunkedThenGzip",
                "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"},
        Refused{"ChunkedOnHttp10",
                "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        Refused{"NoHost", "GET /small HTTP/1.1\r\n\r\n"},
        Refused{"TwoHosts", "GET /small HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
        Refused{"TwoHostsHttp10", "GET /small HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n"},
        Refused{"NameNotToken", "GET /small HTTP/1.1\r\nHost: a\r\nBad(Name: x\r\n\r\n"},
        Refused{"SpaceBeforeColon", "GET /small HTTP/1.1\r\nHost : a\r\n\r\n"},
        Refused{"ControlInValue", "GET /small HTTP/1.1\r\nHost: a\r\nX-A: a\x01z\r\n\r\n"},
        Refused{"NulInValue",
                std::string("GET /small HTTP/1.1\r\nHost: a\r\nX-A: a\0z\r\n\r\n", 43)},
        Refused{"BareLineFeeds", "GET /small HTTP/1.1\nHost: a\n\n"},
        Refused{"NoVersion", "GET /small\r\nHost: a\r\n\r\n"},
        Refused{"DoubleSpace", "GET  /small HTTP/1.1\r\nHost: a\r\n\r\n"},
        Refused{"UnknownVersion", "GET /small HTTP/1.2\r\nHost: a\r\n\r\n"},
        Refused{"NotHttp", "GET /small HTTX/1.1\r\nHost: a\r\n\r\n"},
        Refused{"BadEscape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n"},
        Refused{"RelativeTarget", "GET small HTTP/1.1\r\nHost: a\r\n\r\n"},
        Refused{"Garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"},
        // Heads that can never become valid are refused at once, not waited on.
        Refused{"EmptyVersion", "GET / \r\n\r\n"},
        Refused{"BareLineFeedEnd", "GET / HTTP/1.1\r\nHost: x\r\n\n"},
        Refused{"CarriageReturnInLine", "GET / HTTP/1.1\r\nHost: x\rY"},
        Refused{"ShortVersion", "GET / HTTP/1\r\n"}, Refused{"NotAMethod", "GE(T / HTTP/1.1\r\n"},
        Refused{"LeadingFold", "GET / HTTP/1.1\r\n Host: x\r\n"},
        // Transfer-Encoding values that are not a list of codings.
        Refused{"ChunkedThenJunk",
                "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked x\r\n\r\n"
                "0\r\n\r\n"},
        Refused{"ChunkedQuestionMark",
                "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked?\r\n\r\n0\r\n\r\n"},
        Refused{"JunkInsideList",
                "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked junk, gzip\r\n"
                "\r\n0\r\n\r\n"},
        Refused{"ChunkedTwice", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        Refused{"ChunkedThenGzipLine",
                "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                "Transfer-Encoding: gzip\r\n\r\n0\r\n\r\n"},
        Refused{"BadParameter",
                "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip;q, chunked\r\n\r\n"
                "0\r\n\r\n"},
        // Well-formed, but Beast's list reader stops at the parameter: the two readings of the
        // list would differ, so it is refused rather than read one way here and another there.
        Refused{"CodingWithParameter",
                "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip;q=\"a b\" , chunked\r\n"
                "\r\n2\r\nhi\r\n0\r\n\r\n"},
        // Host values that are not a host with an optional port.
        Refused{"HostWithSpace", "GET /small HTTP/1.1\r\nHost: a b\r\n\r\n"},
        Refused{"HostWithUserInfo", "GET /small HTTP/1.1\r\nHost: user@evil\r\n\r\n"},
        Refused{"HostBadPort", "GET /small HTTP/1.1\r\nHost: a:8x\r\n\r\n"},
        Refused{"HostHttp10", "GET /small HTTP/1.0\r\nHost: a/b\r\n\r\n"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// Here `body` is the answer's expected body, not the request's.
struct Accepted {
  const char* name;
  std::string request;
  std::string body;
};

void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

class AcceptedRequest : public ::testing::TestWithParam<Accepted> {};

// The counterpart of RefusedRequest: inputs close to the refused ones that must still be served,
// so that tightening the checks on a head does not go too far.
TEST_P(AcceptedRequest, IsServed) {
  LoopbackServer server(handle);
  RawClient client(server.port());
  ASSERT_TRUE(client.send(GetParam().request));
  EXPECT_EQ(client.readAnswer().body, GetParam().body);
}

// HostEmpty differs from NoHost in that the field is present, though its value is empty.
// EmptyListElements needs empty list members skipped and the coding matched without regard to
// case; the "hi" in its answer shows that the chunks were decoded. FoldedField continues an
// existing field, while the refused LeadingFold has none to continue.
INSTANTIATE_TEST_SUITE_P(
    Connection, AcceptedRequest,
    ::testing::Values(
        Accepted{"HostWithPort", "GET /small HTTP/1.1\r\nHost: example.com:8080\r\n\r\n", "small"},
        Accepted{"HostIpv6", "GET /small HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "small"},
        Accepted{"HostEmpty", "GET /small HTTP/1.1\r\nHost:\r\n\r\n", "small"},
        Accepted{"EmptyListElements",
                 "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ,Chunked,\r\n\r\n"
                 "2\r\nhi\r\n0\r\n\r\n",
                 "has body:hi"},
        Accepted{"FoldedField", "GET /small HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n", "small"}),
    [](const ::testing::TestParamInfo<Accepted>& info) { return std::string(info.param.name); });

// Whatever way a connection ends, the next connection served by the same event loop (with the
// same pooled state) sees none of its bytes: "GET /sm" left behind would turn the next
// client's "all HTTP/1.1" into a request for /small.
struct WayOut {
  const char* name;
  // All that the leaving client writes. Each case ends in "GET /sm", so that the bytes at risk of
  // being left behind are the same whichever way the connection ends.
  std::string sent;
  bool readFirst = false; // read an answer before going away
  bool reset = false;     // go away with a reset instead of a close
};

void PrintTo(const WayOut& c, std::ostream* os) { *os << c.name; }

class ConnectionIsolation : public ::testing::TestWithParam<WayOut> {};

TEST_P(ConnectionIsolation, NothingReachesTheNextConnection) {
  LoopbackServer server(handle, 1);
  const WayOut& way = GetParam();
  {
    // The inner scope closes this client before the next one connects. Any reset has to be asked
    // for before the scope ends, since it changes how that close is done.
    RawClient leaving(server.port());
    ASSERT_TRUE(leaving.send(way.sent));
    if (way.readFirst) leaving.readAnswer();
    if (way.reset) leaving.resetOnClose();
  }
  // Served after the connection above has been seen to end on the one loop.
  RawClient probe(server.port());
  // A complete request on a connection of its own shows that the server still works after the
  // first client left, before the incomplete one is tried.
  ASSERT_TRUE(probe.send(get("/small")));
  EXPECT_EQ(probe.readAnswer().body, "small");
  RawClient next(server.port());
  // Taken alone this line has no target between method and version, so it must draw the 400. An
  // answer of "small" would mean that the earlier client's bytes were put in front of it.
  ASSERT_TRUE(next.send("all HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(next.readAll(), badRequestReply);
}

// ClosedMidBody announces 9 bytes and sends the 7 of "GET /sm", so the handler is left reading a
// body that ends 2 bytes short. ClosedAfterAnAnswer and Refused read a reply first, so the server
// has dealt with the first head before the client goes.
INSTANTIATE_TEST_SUITE_P(
    Connection, ConnectionIsolation,
    ::testing::Values(WayOut{"ClosedMidHead", "GET /sm"},
                      WayOut{"BrokeMidHead", "GET /sm", false, true},
                      WayOut{"ClosedAfterAnAnswer", get("/small") + "GET /sm", true},
                      WayOut{"Refused", "GET / \r\n\r\nGET /sm", true},
                      WayOut{"HandlerFailed", get("/throw") + "GET /sm"},
                      WayOut{"ClosedMidBody",
                             "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\nGET /sm"}),
    [](const ::testing::TestParamInfo<WayOut>& info) { return std::string(info.param.name); });

// Every cut of a request that its client abandons.
TEST(ConnectionIsolation, AbandonedRequestLeavesNothingForTheNextConnection) {
  const std::string whole = "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody";
  LoopbackServer server(handle, 1);
  // Runs from one byte to one short of the whole, so the request is never empty and never
  // complete; the cuts fall in the request line, the fields, the blank line and the body.
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    {
      RawClient abandoning(server.port());
      ASSERT_TRUE(abandoning.send(whole.substr(0, cut)));
    }
    RawClient probe(server.port());
    ASSERT_TRUE(probe.send(get("/small")));
    EXPECT_EQ(probe.readAnswer().body, "small") << "cut at " << cut;
    RawClient next(server.port());
    // At cut 10 the abandoned bytes are "POST /echo". Joined with this text they would form a
    // valid request, answered with "no body:"; by itself the text starts with a space and must be
    // refused.
    ASSERT_TRUE(next.send(" HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(next.readAll(), badRequestReply) << "cut at " << cut;
  }
}

// A last chunk split over three reads, in the request.
TEST(ConnectionBody, LastChunkInThreePieces) {
  LoopbackServer server(handle);
  RawClient client(server.port());
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // The zero-size line, then the carriage return and the line feed of the closing empty line. The
  // pauses give the server time to read each piece separately, so the decoder has to keep its
  // place between reads.
  for (const char* piece : {"0\r\n", "\r", "\n"}) {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(client.send(piece));
  }
  // A chunked request counts as having a body even when it holds no bytes, unlike one with
  // Content-Length: 0.
  EXPECT_EQ(client.readAnswer().body, "has body:");
  // The same split again on the same connection, this time after a data chunk, which also requires
  // that the end of the first body was found.
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "2\r\nhi\r\n"));
  for (const char* piece : {"0\r\n", "\r", "\n"}) {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(client.send(piece));
  }
  EXPECT_EQ(client.readAnswer().body, "has body:hi");
}

// A request whose request line and header block take exactly `total` bytes.
std::string requestOfSize(std::size_t total) {
  std::string head = "GET /small HTTP/1.1\r\nHost: test\r\nX-Fill: ";
  std::string tail = "\r\n\r\n";
  // The filler makes up the difference: the fixed parts take 41 and 4 bytes, so a total of 100
  // gets 55 fill bytes. `total` must be at least 45; below that the unsigned subtraction wraps and
  // the string constructor throws.
  return head + std::string(total - head.size() - tail.size(), 'f') + tail;
}

TEST(ConnectionLimits, HeaderBlockUpToTheLimitIsServed) {
  LoopbackServer server(handle);
  RawClient client(server.port());
  // The limit is inclusive: a head of exactly maxHeaderBytes, blank line counted, is served.
  ASSERT_TRUE(client.send(requestOfSize(maxHeaderBytes)));
  Reply a = client.readAnswer();
  EXPECT_EQ(a.body, "small") << a.head;
  // The connection goes on after a large request.
  ASSERT_TRUE(client.send(get("/small")));
  EXPECT_EQ(client.readAnswer().body, "small");
}

TEST(ConnectionLimits, OneByteOverGets431AndClose) {
  LoopbackServer server(handle);
  RawClient client(server.port());
  // The result of send is not checked, because the server may answer and close before it has taken
  // every byte. The reply is what counts.
  client.send(requestOfSize(maxHeaderBytes + 1));
  EXPECT_EQ(client.readAll(), headerTooLargeReply);
}

TEST(ConnectionLimits, EndlessHeaderGets431) {
  LoopbackServer server(handle);
  RawClient client(server.port());
  // Twice the limit and no blank line: the refusal has to come while the head is still incomplete,
  // not once its end has been found.
  std::string endless =
      "GET /small HTTP/1.1\r\nHost: test\r\nX-Fill: " + std::string(maxHeaderBytes * 2, 'f');
  client.send(endless);
  EXPECT_EQ(client.readAll(), headerTooLargeReply);
}

// All four requests use one connection, so each body must be consumed to its exact end or the next
// request would be misread.
TEST(ConnectionBody, LengthAndChunkedBodiesReachTheHandler) {
  LoopbackServer server(handle);
  RawClient client(server.port());
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(client.readAnswer().body, "has body:hello");
  // Chunked, with an extension and a trailer, sent in pieces.
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3;ext=1\r\nabc\r\n"));
  // The two chunks are joined to "abcdefg"; the chunk extension and the trailer must not show up
  // in what the handler reads.
  ASSERT_TRUE(client.send("4\r\ndefg\r\n0\r\nX-Trailer: t\r\n\r\n"));
  EXPECT_EQ(client.readAnswer().body, "has body:abcdefg");
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(client.readAnswer().body, "no body:");
  ASSERT_TRUE(client.send(get("/echo")));
  EXPECT_EQ(client.readAnswer().body, "no body:");
}

TEST(ConnectionBody, BrokenChunkIsAReadFailure) {
  LoopbackServer server(handle);
  RawClient client(server.port());
  // "zz" is not a hexadecimal chunk size, so the read fails and /echo answers with the failure's
  // text. After that the end of the body cannot be located, and the connection must close.
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "zz\r\nabc\r\n0\r\n\r\n"));
  Reply a = client.readAnswer();
  // Tests for a prefix only, so the wording of the error itself is not fixed here.
  EXPECT_EQ(a.body.rfind("has body:read failed", 0), 0u) << a.body;
  EXPECT_TRUE(client.closedByPeer());
}

TEST(ConnectionBody, UnreadBodyIsDrainedAndTheConnectionReused) {
  LoopbackServer server(handle);
  RawClient client(server.port());
  std::string body(100000, 'b');
  // /small leaves these 100000 bytes unread. They have to be discarded before the request behind
  // them can be parsed; otherwise its head would begin with the letter b.
  ASSERT_TRUE(client.send("POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" +
                          body + get("/small")));
  Reply first = client.readAnswer();
  // No Connection field in the answer means the server has not announced a close, in line with the
  // second answer that follows.
  EXPECT_FALSE(first.field("Connection").has_value()) << first.head;
  EXPECT_EQ(client.readAnswer().body, "small");
}

TEST(ConnectionBody, TooMuchUnreadBodyClosesAfterTheAnswer) {
  LoopbackServer server(handle);
  RawClient client(server.port());
  // 1 << 20 is the 1048576 announced below. Together with the test before, this places the amount
  // the server is willing to drain at 100000 bytes or more, but below this size.
  std::string body(1 << 20, 'b');
  ASSERT_TRUE(client.send("POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 1048576\r\n\r\n"));
  // Sent from a thread of its own because the server may stop reading, and a blocked send would
  // keep the test from reading the answer. The result is ignored, as the close can cut the send
  // short. The thread uses `client` and must be joined before that goes out of scope.
  std::thread sender([&] { client.send(body); });
  Reply a = client.readAnswer();
  EXPECT_EQ(a.body, "small");
  EXPECT_EQ(a.field("Connection"), "close");
  EXPECT_TRUE(client.closedByPeer());
  sender.join();
}

TEST(ConnectionContinue, SentWhenTheHandlerReadsTheBody) {
  LoopbackServer server(handle);
  RawClient client(server.port());
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                          "Content-Length: 4\r\n\r\n"));
  // The body is held back until the interim line has come, as a waiting client would do. The line
  // must therefore be triggered by the handler's read, not by the arrival of the body.
  EXPECT_EQ(client.readExactly(continueLine.size()), continueLine);
  ASSERT_TRUE(client.send("data"));
  Reply a = client.readAnswer();
  EXPECT_EQ(a.body, "has body:data");
  EXPECT_FALSE(a.field("Connection").has_value());
}

TEST(ConnectionContinue, NotSentWhenTheBodyIsNotRead) {
  LoopbackServer server(handle);
  RawClient client(server.port());
  ASSERT_TRUE(client.send("POST /small HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                          "Content-Length: 4\r\n\r\n"));
  Reply a = client.readAnswer();
  // The very first line must be the final status, which rules out an interim 100 before it.
  EXPECT_EQ(a.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a.head;
  EXPECT_EQ(a.body, "small");
  // The client was never told to go on, so the server cannot know whether the 4 announced bytes
  // will follow. Reusing the connection could take them for a request, hence the close.
  EXPECT_EQ(a.field("Connection"), "close");
  EXPECT_TRUE(client.closedByPeer());
}

TEST(ConnectionContinue, NotSentForHttp10) {
  LoopbackServer server(handle);
  RawClient client(server.port());
  // The data goes out with the head, since an HTTP/1.0 client is not to expect an interim answer.
  // Without keep-alive the connection ends after the reply, so everything received can be
  // searched.
  ASSERT_TRUE(client.send("POST /echo HTTP/1.0\r\nExpect: 100-continue\r\n"
                          "Content-Length: 4\r\n\r\ndata"));
  std::string all = client.readAll();
  EXPECT_EQ(all.find("100 Continue"), std::string::npos) << all;
  EXPECT_NE(all.find("has body:data"), std::string::npos) << all;
}

TEST(ConnectionPipelining, RequestsInOneWriteAnsweredInOrder) {
  LoopbackServer server(handle);
  RawClient client(server.port());
  // The body in the middle must end after exactly 3 bytes for the third request to be recognised.
  ASSERT_TRUE(client.send(get("/small") +
                          "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc" +
                          get("/peer")));
  EXPECT_EQ(client.readAnswer().body, "small");
  EXPECT_EQ(client.readAnswer().body, "has body:abc");
  // The client's port differs from run to run, so only the address and the colon are compared.
  EXPECT_EQ(client.readAnswer().body.rfind("127.0.0.1:", 0), 0u);
}

// The next request arrives while the handler still works on this one: its readiness comes
// before the connection goes idle, and must not be lost, whether or not another idle
// connection has the loop watching idle connections meanwhile.
TEST(ConnectionPipelining, RequestArrivingWhileBusyIsServed) {
  for (bool otherIdle : {false, true}) {
    SCOPED_TRACE(otherIdle ? "another connection idle" : "alone");
    LoopbackServer server(handle, 1);
    std::optional<RawClient> other;
    if (otherIdle) other.emplace(server.port());
    RawClient client(server.port());
    // Idle once before, so that the loop knows the connection as one that goes idle.
    ASSERT_TRUE(client.send(get("/small")));
    ASSERT_EQ(client.readAnswer().body, "small");
    // The handler waits 300ms and the next request is sent after about 50ms, so it arrives while
    // the connection is busy. Its answer must still come second.
    ASSERT_TRUE(client.send(get("/wait-short")));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(client.send(get("/small")));
    EXPECT_EQ(client.readAnswer().body, "waited");
    EXPECT_EQ(client.readAnswer().body, "small");
    // Both connections stay usable.
    ASSERT_TRUE(client.send(get("/small")));
    EXPECT_EQ(client.readAnswer().body, "small");
    if (other) {
      ASSERT_TRUE(other->send(get("/small")));
      EXPECT_EQ(other->readAnswer().body, "small");
    }
  }
}

TEST(ConnectionRequest, FieldsTargetAndHost) {
  LoopbackServer server(handle);
  RawClient client(server.port());
  // An absolute target: `target` keeps it as sent, while `path` loses scheme and authority and the
  // query stays undecoded. The two spellings of the custom field are merged under one name with
  // their values in order, the spaces around Accept's value are trimmed, and Host is given through
  // r.host rather than among the fields.
  ASSERT_TRUE(client.send("GET http://example.com:8080/inspect?a=1&b=%20 HTTP/1.1\r\n"
                          "host: example.com:8080\r\nx-custom-THING: one\r\n"
                          "X-Custom-Thing: two\r\nAccept:  spaced  \r\n\r\n"));
  EXPECT_EQ(client.readAnswer().body,
            "GET http://example.com:8080/inspect?a=1&b=%20\npath=/inspect\nquery=a=1&b=%20\n"
            "host=example.com:8080\nversion=11\nAccept: spaced\nX-Custom-Thing: one\n"
            "X-Custom-Thing: two\n");
  // %65 is an encoded "e", so the handler is reached only if the path is decoded before it is
  // compared. HTTP/1.0 may leave out Host.
  ASSERT_TRUE(client.send("GET /insp%65ct HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  std::string body = client.readAnswer().body;
  EXPECT_NE(body.find("path=/inspect\n"), std::string::npos) << body;
  EXPECT_NE(body.find("version=10\nConnection: keep-alive\n"), std::string::npos) << body;
}

TEST(ConnectionPanic, LoggedAndOnlyThatConnectionCloses) {
  test::StderrCapture capture;
  LoopbackServer server(handle);
  RawClient other(server.port());
  ASSERT_TRUE(other.send(get("/small")));
  EXPECT_EQ(other.readAnswer().body, "small");

  RawClient failing(server.port());
  ASSERT_TRUE(failing.send(get("/peer")));
  // The log line names the peer, so its address is fetched first over the same connection, which
  // keeps the same port for the failing request.
  std::string peer = failing.readAnswer().body;
  ASSERT_TRUE(failing.send(get("/throw")));
  EXPECT_TRUE(failing.closedByPeer());

  // `other` was connected before the failure, so an answer here shows that the exception ended the
  // one connection and not the server.
  ASSERT_TRUE(other.send(get("/small")));
  EXPECT_EQ(other.readAnswer().body, "small");
  std::string log = capture.text();
  capture.restore();
  EXPECT_NE(log.find(" http: panic serving " + peer + ": boom\n"), std::string::npos) << log;
}

bool waitFor(const std::atomic<int>& counter, int value) {
  for (int i = 0; i < 1000 && counter.load() < value; ++i)
    std::this_thread::sleep_for(10ms);
  // Loads the counter once more, so that a value reached during the last pause still counts. The
  // loop gives up after 1000 pauses of 10ms, about 10 seconds.
  return counter.load() >= value;
}

TEST(ConnectionCancel, ClientGoingAwayCancelsTheHandler) {
  LoopbackServer server(handle);
  int before = cancelled.load();
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(get("/wait")));
    // Gives the handler time to reach its wait; the end of the scope then closes the client under
    // it.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(waitFor(cancelled, before + 1));
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.send("POST /read-then-wait HTTP/1.1\r\nHost: a\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"));
    std::this_thread::sleep_for(50ms);
  }
  // Counted from the same starting value as the first part, hence 2: the client's end must also be
  // noticed after a chunked body was read to its end.
  EXPECT_TRUE(waitFor(cancelled, before + 2));
}

TEST(ConnectionCancel, PipelinedRequestDoesNotCancel) {
  LoopbackServer server(handle);
  int before = finishedWaits.load();
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/wait-short")));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.send(get("/small")));
  EXPECT_EQ(client.readAnswer().body, "waited");
  EXPECT_EQ(client.readAnswer().body, "small");
  // /wait-short writes "waited" whether its wait ran out or was cancelled, so the answer alone
  // proves nothing. The counter shows that the bytes of the second request were not mistaken for
  // the client's going away.
  EXPECT_EQ(finishedWaits.load(), before + 1);
}

} // namespace
} // namespace routegate::http
