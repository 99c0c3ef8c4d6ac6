// Answer completion as a client sees it: framing, "Date", sniffed types, HEAD, bodiless
// statuses, handler-set lengths, flush, sendFile and abort.
#include "lib/http/connection_writer.hpp"

#include "tests/support/raw_client.hpp"
#include "tests/unit/http/loopback.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace routegate::http {
namespace {

using routegate::test::RawClient;
using routegate::test::Reply;
using test::LoopbackServer;

// The loop stops at the first line that brings the total to 5000 bytes or more, which gives 568
// numbered lines and 5002 bytes. Because the lines are numbered, a lost, repeated or misplaced
// piece shows up when the body is compared.
const std::string bigBody = [] {
  std::string s;
  for (int i = 0; s.size() < 5000; ++i)
    s += "line " + std::to_string(i) + "\n";
  return s;
}();

// Larger than what goes out in one send with the header block.
const std::string bigFile = [] {
  // Built like bigBody, but it ends at 100005 bytes, so the ranged case that skips 3 bytes expects
  // 100002.
  std::string s;
  for (int i = 0; s.size() < 100000; ++i)
    s += "file line " + std::to_string(i) + "\n";
  return s;
}();

// Returns a descriptor that the caller must close. The name is unlinked at once, so the file lives
// only as long as the descriptor and nothing stays in /tmp even if a test fails. The write leaves
// the file position at the end, so callers give sendFile an explicit offset.
int tempFile(std::string_view content) {
  // mkstemp overwrites the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char name[] = "/tmp/routegate-writer-XXXXXX";
  int fd = ::mkstemp(name);
  ::unlink(name);
  // EXPECT and not ASSERT, because a failed ASSERT returns without a value and would not compile
  // in a function returning int.
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  return fd;
}

// One handler per path; the test table below names them.
Task<void> answers(ResponseWriter& w, Request& r) {
  // Paths are matched exactly. One that matches no branch ends the handler with nothing written,
  // just as "/empty" does.
  const std::string& p = r.url.path;
  if (p == "/small") {
    co_await w.write("hello, world");
  } else if (p == "/html") {
    co_await w.write("<!DOCTYPE html><html><body>hi</body></html>");
  } else if (p == "/typed") {
    w.header().set("Content-Type", "application/json");
    co_await w.write("{}");
  } else if (p == "/encoded") {
    w.header().set("Content-Encoding", "gzip");
    // A hex escape takes in every hex digit that follows it, so the space after the last one is
    // needed to end it.
    co_await w.write("\x1f\x8b\x08 not really gzip");
  } else if (p == "/big") {
    // Eight writes: seven of 700 bytes and a last one of 102, since substr stops at the end of the
    // view. No single write is large, so this exercises the change from holding the body back to
    // streaming it.
    for (std::size_t i = 0; i < bigBody.size(); i += 700)
      co_await w.write(std::string_view(bigBody).substr(i, 700));
  } else if (p == "/one-big-write") {
    // The same bytes as "/big" in a single call, so one write alone has to lead to chunked
    // framing.
    co_await w.write(bigBody);
  } else if (p == "/empty") {
  } else if (p == "/no-content" || p == "/not-modified") {
    w.writeHeader(p == "/no-content" ? 204 : 304);
    // The handler writes a body although neither status may carry one. The cases expect an empty
    // body and a connection that still works, so these bytes must not reach the client.
    co_await w.write("dropped");
  } else if (p == "/short") {
    w.header().set("Content-Length", "10");
    // Five of the ten declared bytes. The client would go on waiting for the other five, so the
    // connection has to end and cannot carry another answer.
    co_await w.write("12345");
  } else if (p == "/long") {
    w.header().set("Content-Length", "3");
    // This write crosses the declared length: the client must get "123" and not the remaining
    // "45", which it would take for the start of the next answer.
    error_code ec = co_await w.write("12345");
    w.header().set("X-Write-Failed", ec ? "yes" : "no"); // too late to be seen
    // Runs only if the write above reported success. The case compares the whole body with "123",
    // so this text reaching the client would fail it as well.
    if (!ec) co_await w.write("never");
  } else if (p == "/exact") {
    w.header().set("Content-Length", "5");
    co_await w.write("12345");
  } else if (p == "/flushed") {
    co_await w.write("part");
    // Sends "part" before the total length can be known, so the answer has to be chunked although
    // the whole body is only 8 bytes.
    co_await w.flush();
    co_await w.write(" two");
  } else if (p == "/file") {
    int fd = tempFile("0123456789abcdef");
    w.header().set("Content-Length", "6");
    // Offset 4 and count 6 select "456789" from the sixteen digits, so a mix-up of offset, count
    // and end position changes the body.
    co_await w.sendFile(fd, 4, 6);
    ::close(fd);
  } else if (p == "/file-big") {
    int fd = tempFile(bigFile);
    w.header().set("Content-Length", std::to_string(bigFile.size() - 3));
    // A nonzero offset together with a long range: if sending takes several steps, each has to
    // continue from the right place or the comparison with bigFile.substr(3) fails.
    co_await w.sendFile(fd, 3, bigFile.size() - 3);
    ::close(fd);
  } else if (p == "/file-shrunk") {
    int fd = tempFile("0123456789");
    w.header().set("Content-Length", "16");
    // Asks for 16 bytes of a 10-byte file, as if it had shrunk after its size was read. The ten
    // that exist are sent, and the connection closes because six of the declared bytes can't
    // follow.
    co_await w.sendFile(fd, 0, 16);
    ::close(fd);
  } else if (p == "/file-none-declared") {
    // The header block must not wait for file bytes that will never follow it.
    int fd = tempFile(bigFile);
    w.header().set("Content-Length", "0");
    co_await w.sendFile(fd, 0, bigFile.size());
    ::close(fd);
  } else if (p == "/file-chunked") {
    int fd = tempFile("0123456789abcdef");
    co_await w.write("<");
    // File bytes between two ordinary writes: the expected "<0123456789abcdef>" holds only if
    // buffered data and file data leave in call order.
    co_await w.sendFile(fd, 0, 16);
    co_await w.write(">");
    ::close(fd);
  } else if (p == "/abort-streamed") {
    co_await w.write(bigBody);
    // The body is large enough for streaming to have begun, so all that abort can still do is
    // leave out the last chunk and close, which lets the client see that the answer is cut short.
    w.abort();
  } else if (p == "/abort-early") {
    co_await w.write("partial");
    // Only 7 bytes are written so far. Ending normally would send them with a Content-Length of 7
    // and the answer would look whole, so the case expects chunked framing without its end.
    w.abort();
  } else if (p == "/bad-status") {
    // Not a three-digit status, so it can't go into a status line. The client gets a 500, and the
    // body written next is still delivered.
    w.writeHeader(42);
    co_await w.write("x");
  } else if (p == "/odd-status") {
    w.writeHeader(599);
  } else if (p == "/close") {
    w.header().set("Connection", "close");
    co_await w.write("bye");
  } else if (p == "/header-twice") {
    w.writeHeader(201);
    w.writeHeader(500);
  } else if (p == "/split-header") {
    // Sent as it is, this value would end the Location line and start a separate Set-Cookie line.
    // The case expects neither field, while the fields added after it still arrive.
    w.header().set("Location", "/a\r\nSet-Cookie: injected");
    w.header().add("X-Multi", "one");
    w.header().add("X-Multi", "two");
  }
}

// Any version other than 11 produces an HTTP/1.0 request. Host is added only for 1.1, which
// requires it.
std::string request(std::string_view method, std::string_view path, int version = 11) {
  std::string r(method);
  r.append(" ").append(path).append(version == 11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  if (version == 11) r.append("Host: test\r\n");
  return r.append("\r\n");
}

// The table fills this by position, so the order of the members matters. `complete` comes last and
// has a default, so only the cases with a truncated answer need to give it.
struct Case {
  std::string name;
  std::string method;
  std::string path;
  int version;
  std::string statusLine;
  std::vector<std::pair<std::string, std::optional<std::string>>> fields; // nullopt: absent
  std::optional<std::string> body;                                        // nullopt: not checked
  bool closes;
  bool complete = true;
};

// The case's name where a failure names the parameter, instead of a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each table entry runs as a test of its own, with a fresh server and connection, so no case
// depends on what an earlier one left behind.
class Completion : public ::testing::TestWithParam<Case> {};

TEST_P(Completion, AnswersAsExpected) {
  const Case& c = GetParam();
  LoopbackServer server(answers);
  RawClient client(server.port());
  ASSERT_TRUE(client.send(request(c.method, c.path, c.version)));
  // The reader has to be told about HEAD: the header block may announce a length or chunks that
  // never follow, and it would wait for them.
  Reply a = client.readAnswer(c.method == "HEAD");
  ASSERT_EQ(a.statusLine, c.statusLine) << a.head;
  EXPECT_TRUE(a.field("Date").has_value()) << a.head;
  for (const auto& [name, value] : c.fields) {
    if (value) {
      // For a repeated field this compares the first value: "/split-header" sends X-Multi twice
      // and its case expects "one".
      EXPECT_EQ(a.field(name), *value) << name << "\n" << a.head;
    } else {
      EXPECT_FALSE(a.field(name).has_value()) << name << "\n" << a.head;
    }
  }
  if (c.body) {
    EXPECT_EQ(a.body, *c.body);
  }
  EXPECT_EQ(a.complete, c.complete);
  if (c.closes) {
    EXPECT_TRUE(client.closedByPeer()) << client.pending();
  } else {
    // Still usable: a second request on the same connection is answered.
    ASSERT_TRUE(client.send(request("GET", "/small")));
    EXPECT_EQ(client.readAnswer().body, "hello, world");
  }
}

const std::optional<std::string> absent;
const std::string text = "text/plain; charset=utf-8";

// The lambda at the end makes each case's name part of the test name, so names must be unique and
// made of letters and digits. An empty field list means that only the status line, Date, body and
// connection state are checked.
INSTANTIATE_TEST_SUITE_P(
    Writer, Completion,
    ::testing::Values(
        Case{"SmallBodyGetsLengthAndSniffedType",
             "GET",
             "/small",
             11,
             "HTTP/1.1 200 OK",
             {{"Content-Length", "12"}, {"Content-Type", text}, {"Transfer-Encoding", absent}},
             "hello, world",
             false},
        Case{"HtmlIsSniffed",
             "GET",
             "/html",
             11,
             "HTTP/1.1 200 OK",
             {{"Content-Type", "text/html; charset=utf-8"}},
             std::nullopt,
             false},
        Case{"HandlerTypeKept",
             "GET",
             "/typed",
             11,
             "HTTP/1.1 200 OK",
             {{"Content-Type", "application/json"}, {"Content-Length", "2"}},
             "{}",
             false},
        Case{"EncodedBodyNotSniffed",
             "GET",
             "/encoded",
             11,
             "HTTP/1.1 200 OK",
             {{"Content-Type", absent}, {"Content-Encoding", "gzip"}},
             std::nullopt,
             false},
        Case{"LargeBodyChunked",
             "GET",
             "/big",
             11,
             "HTTP/1.1 200 OK",
             {{"Transfer-Encoding", "chunked"}, {"Content-Length", absent}, {"Content-Type", text}},
             bigBody,
             false},
        Case{"OneLargeWriteChunked",
             "GET",
             "/one-big-write",
             11,
             "HTTP/1.1 200 OK",
             {{"Transfer-Encoding", "chunked"}},
             bigBody,
             false},
        Case{"Http10LargeBodyUntilClose",
             "GET",
             "/big",
             10,
             "HTTP/1.1 200 OK",
             {{"Transfer-Encoding", absent}, {"Content-Length", absent}, {"Connection", "close"}},
             bigBody,
             true},
        Case{"Http10SmallBodyCloses",
             "GET",
             "/small",
             10,
             "HTTP/1.1 200 OK",
             {{"Content-Length", "12"}, {"Connection", "close"}},
             "hello, world",
             true},
        Case{"EmptyBodyGetsZeroLength",
             "GET",
             "/empty",
             11,
             "HTTP/1.1 200 OK",
             {{"Content-Length", "0"}, {"Content-Type", absent}},
             "",
             false},
        Case{"NoContentHasNoBodyOrLength",
             "GET",
             "/no-content",
             11,
             "HTTP/1.1 204 No Content",
             {{"Content-Length", absent}, {"Content-Type", absent}, {"Transfer-Encoding", absent}},
             "",
             false},
        Case{"NotModifiedHasNoBodyOrLength",
             "GET",
             "/not-modified",
             11,
             "HTTP/1.1 304 Not Modified",
             {{"Content-Length", absent}, {"Content-Type", absent}},
             "",
             false},
        Case{"HeadSmallNoBody",
             "HEAD",
             "/small",
             11,
             "HTTP/1.1 200 OK",
             {{"Content-Length", "12"}, {"Content-Type", text}},
             "",
             false},
        Case{"HeadLargeNoBody",
             "HEAD",
             "/big",
             11,
             "HTTP/1.1 200 OK",
             {{"Transfer-Encoding", "chunked"}},
             "",
             false},
        Case{"ShortOfDeclaredLengthCloses",
             "GET",
             "/short",
             11,
             "HTTP/1.1 200 OK",
             {{"Content-Length", "10"}},
             "12345",
             true,
             false},
        Case{"NeverMoreThanDeclared",
             "GET",
             "/long",
             11,
             "HTTP/1.1 200 OK",
             {{"Content-Length", "3"}},
             "123",
             false},
        Case{"ExactDeclaredLengthKeepsAlive",
             "GET",
             "/exact",
             11,
             "HTTP/1.1 200 OK",
             {{"Content-Length", "5"}},
             "12345",
             false},
        Case{"FlushStartsChunkedBody",
             "GET",
             "/flushed",
             11,
             "HTTP/1.1 200 OK",
             {{"Transfer-Encoding", "chunked"}, {"Content-Type", text}},
             "part two",
             false},
        Case{"SendFileRange",
             "GET",
             "/file",
             11,
             "HTTP/1.1 200 OK",
             {{"Content-Length", "6"}},
             "456789",
             false},
        Case{"SendFileLargeRange",
             "GET",
             "/file-big",
             11,
             "HTTP/1.1 200 OK",
             {{"Content-Length", std::to_string(bigFile.size() - 3)}},
             bigFile.substr(3),
             false},
        Case{"SendFileShorterThanDeclaredCloses",
             "GET",
             "/file-shrunk",
             11,
             "HTTP/1.1 200 OK",
             {{"Content-Length", "16"}},
             "0123456789",
             true,
             false},
        Case{"SendFileBeyondDeclaredLengthNotSent",
             "GET",
             "/file-none-declared",
             11,
             "HTTP/1.1 200 OK",
             {{"Content-Length", "0"}},
             "",
             false},
        Case{"SendFileHeadSendsNothing",
             "HEAD",
             "/file",
             11,
             "HTTP/1.1 200 OK",
             {{"Content-Length", "6"}},
             "",
             false},
        Case{"SendFileWithoutLengthChunked",
             "GET",
             "/file-chunked",
             11,
             "HTTP/1.1 200 OK",
             {{"Transfer-Encoding", "chunked"}},
             "<0123456789abcdef>",
             false},
        Case{"AbortAfterStreamingLeavesNoLastChunk",
             "GET",
             "/abort-streamed",
             11,
             "HTTP/1.1 200 OK",
             {{"Transfer-Encoding", "chunked"}},
             std::nullopt,
             true,
             false},
        Case{"AbortBeforeHeaderNotFramedWhole",
             "GET",
             "/abort-early",
             11,
             "HTTP/1.1 200 OK",
             {{"Content-Length", absent}, {"Transfer-Encoding", "chunked"}},
             "partial",
             true,
             false},
        Case{"StatusOutOfRangeBecomes500",
             "GET",
             "/bad-status",
             11,
             "HTTP/1.1 500 Internal Server Error",
             {},
             "x",
             false},
        Case{"UnknownStatusHasText",
             "GET",
             "/odd-status",
             11,
             "HTTP/1.1 599 status code 599",
             {{"Content-Length", "0"}},
             "",
             false},
        Case{"HandlerCloseHonoured",
             "GET",
             "/close",
             11,
             "HTTP/1.1 200 OK",
             {{"Connection", "close"}},
             "bye",
             true},
        Case{
            "FirstStatusCounts", "GET", "/header-twice", 11, "HTTP/1.1 201 Created", {}, "", false},
        Case{"LineBreakInValueNotSent",
             "GET",
             "/split-header",
             11,
             "HTTP/1.1 200 OK",
             {{"Location", absent}, {"Set-Cookie", absent}, {"X-Multi", "one"}},
             "",
             false}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(WriterHead, SameHeaderBlockAsGet) {
  LoopbackServer server(answers);
  for (const char* path : {"/small", "/big", "/html", "/empty"}) {
    RawClient client(server.port());
    // Both requests go out in one send, so the HEAD is already waiting while the GET is answered,
    // and the answers must come back in request order.
    ASSERT_TRUE(client.send(request("GET", path) + request("HEAD", path)));
    std::string get = client.readAnswer().head;
    std::string head = client.readAnswer(true).head;
    // Date is removed first because the clock may move on a second between the two answers.
    EXPECT_EQ(test::withoutDate(get), test::withoutDate(head)) << path;
    // Nothing after the HEAD answer's header block.
    client.shutdownWrite();
    // Without the half-close the server would keep the connection open for another request. Once
    // it closes, any body bytes sent for the HEAD would be left over and shown as pending.
    EXPECT_TRUE(client.closedByPeer()) << path << ": " << client.pending();
  }
}

TEST(WriterFields, RepeatedValuesEachOnALine) {
  LoopbackServer server(answers);
  RawClient client(server.port());
  ASSERT_TRUE(client.send(request("GET", "/split-header")));
  std::string h = client.readAnswer().head;
  // The line breaks at both ends make the match cover whole lines, so the two values must be
  // adjacent, in the order added, and not joined by a comma.
  EXPECT_NE(h.find("\r\nX-Multi: one\r\nX-Multi: two\r\n"), std::string::npos) << h;
}

TEST(WriterFields, Http10KeepAliveWhenAskedAndLengthKnown) {
  LoopbackServer server(answers);
  RawClient client(server.port());
  // Written out by hand because request() has no way to add a Connection field.
  ASSERT_TRUE(client.send("GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  Reply a = client.readAnswer();
  EXPECT_EQ(a.field("Connection"), "keep-alive");
  EXPECT_EQ(a.body, "hello, world");
  // Being answered on the same client proves that the first answer really left the connection
  // open.
  ASSERT_TRUE(client.send("GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  a = client.readAnswer();
  // The client asked for keep-alive again, but 5002 streamed bytes have no known length and
  // HTTP/1.0 has no chunked coding, so only closing can mark the end of the body.
  EXPECT_EQ(a.field("Connection"), "close");
  EXPECT_EQ(a.body, bigBody);
}

} // namespace
} // namespace routegate::http
