// The parser on its own: chunked bodies cut at every byte, trailers, request-target forms.
#include "lib/http/request_parser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace routegate::http {
namespace {

// Feeds `text` to a parser in pieces of at most `step` bytes, as a connection would; returns
// the body, or "<bad>" / "<incomplete>".
std::string parseInSteps(const std::string& text, std::size_t step, Request& r) {
  RequestParser p;
  p.start(r);
  std::string pending;
  std::size_t pos = 0;
  // append() cuts the piece off at the end of the text, so the last one may be shorter and pos may
  // end past the size; hence the test with >=.
  auto more = [&] {
    if (pos >= text.size()) return false;
    pending.append(text, pos, step);
    pos += step;
    return true;
  };
  for (;;) {
    std::size_t used = 0;
    ParseStatus st = pending.empty() ? ParseStatus::needMore : p.parseHeader(pending, used);
    // The parser may take bytes and still need more, so what it used is dropped on each round and
    // not offered to it twice.
    pending.erase(0, used);
    if (st == ParseStatus::bad || st == ParseStatus::tooLarge) return "<bad>";
    if (st == ParseStatus::done) return "";
    if (st == ParseStatus::headerDone) break;
    if (!more()) return "<incomplete>";
  }
  std::string body;
  // Smaller than most of the chunks, so that even "hello" takes at least two calls and the parser
  // has to stop and go on within a chunk.
  char out[3];
  while (!p.done()) {
    std::size_t used = 0, produced = 0;
    ParseStatus st = p.parseBody(pending, out, used, produced);
    pending.erase(0, used);
    body.append(out, produced);
    if (st == ParseStatus::bad) return "<bad>";
    if (st == ParseStatus::needMore && !more()) return "<incomplete>";
  }
  return body;
}

TEST(RequestParser, ChunkedBodyCutAnywhere) {
  const std::string text = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "5;name=value\r\nhello\r\n1\r\n \r\n10\r\n0123456789abcdef\r\n"
                           "0\r\nX-Trailer: late\r\n\r\n";
  // Step 1 hands over one byte at a time, the last step the whole text at once. The chunk size
  // "10" is hexadecimal and stands for 16 bytes.
  for (std::size_t step = 1; step <= text.size(); ++step) {
    Request r;
    EXPECT_EQ(parseInSteps(text, step, r), "hello 0123456789abcdef") << "step " << step;
    // The trailer is parsed, as the body would not end otherwise, but it is not added to the
    // fields.
    EXPECT_FALSE(r.fields.has("X-Trailer"));
    EXPECT_EQ(r.fields.get("Transfer-Encoding"), "chunked");
  }
}

// Names are stored canonical, the ones the parser knows (whose own spelling differs at times:
// "ETag", "TE", "DNT") as much as the rest.
TEST(RequestParser, FieldNamesStoredCanonical) {
  // A capital starts the name and each part after a hyphen, and the other letters are small; an
  // underscore starts no new part, as in "X_odd".
  const std::pair<const char*, const char*> cases[] = {
      {"user-agent", "User-Agent"},
      {"ETAG", "Etag"},
      {"te", "Te"},
      {"DNT", "Dnt"},
      {"content-md5", "Content-Md5"},
      {"x-made-UP", "X-Made-Up"},
      {"x_odd", "X_odd"},
  };
  for (const auto& [sent, stored] : cases) {
    Request r;
    EXPECT_EQ(
        parseInSteps(std::string("GET / HTTP/1.1\r\nHost: h\r\n") + sent + ": v\r\n\r\n", 1024, r),
        "");
    EXPECT_EQ(r.fields.get(stored), "v") << sent;
    // Host was sent as well but is not counted among the fields.
    EXPECT_EQ(r.fields.size(), 1u) << sent;
  }
}

TEST(RequestParser, LengthBodyAndWhatFollowsIt) {
  Request r;
  RequestParser p;
  p.start(r);
  std::string text = "PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbodyGET / HTTP/1.1";
  std::size_t used = 0;
  ASSERT_EQ(p.parseHeader(text, used), ParseStatus::headerDone);
  text.erase(0, used);
  EXPECT_TRUE(p.hasBody());
  EXPECT_EQ(p.remainingLength(), 4u);
  char out[16];
  std::size_t produced = 0;
  // Both the input and the 16 bytes of out reach past the body, so only the length of 4 stops the
  // parser.
  EXPECT_EQ(p.parseBody(text, out, used, produced), ParseStatus::bodyData);
  EXPECT_EQ(std::string(out, produced), "body");
  EXPECT_EQ(used, 4u); // the next request stays for the next parse
  EXPECT_TRUE(p.done());
}

TEST(RequestParser, HeaderLimitCountsRequestLineAndFields) {
  for (std::size_t extra : {0, 1}) {
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
    // The 4 bytes taken off are the closing \r\n\r\n, so the head is exactly maxHeaderBytes long
    // when extra is 0 and one byte longer when it is 1.
    std::string text =
        head + std::string(maxHeaderBytes + extra - head.size() - 4, 'x') + "\r\n\r\n";
    Request r;
    RequestParser p;
    p.start(r);
    // Arrives in two parts: the request line is taken first.
    std::size_t used = 0;
    std::string pending = text.substr(0, 100);
    ASSERT_EQ(p.parseHeader(pending, used), ParseStatus::needMore);
    pending.erase(0, used);
    pending += text.substr(100);
    EXPECT_EQ(p.parseHeader(pending, used), extra ? ParseStatus::tooLarge : ParseStatus::done);
  }
}

TEST(RequestParser, ConnectionRules) {
  // Version 1.1 keeps the connection unless told to close it, 1.0 closes it unless told to keep
  // it. The option is matched in any letter case and within a list, as in "foo, Close".
  struct Row {
    const char* request;
    bool keepAlive;
  } rows[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: foo, Close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
  };
  for (const Row& row : rows) {
    Request r;
    RequestParser p;
    p.start(r);
    std::size_t used = 0;
    ASSERT_EQ(p.parseHeader(row.request, used), ParseStatus::done) << row.request;
    EXPECT_EQ(p.keepAlive(), row.keepAlive) << row.request;
  }
}

TEST(RequestTarget, Forms) {
  // The path is decoded and the query kept as sent, cut at the first question mark: "/q?a?b" gives
  // "a?b". Dot segments are not resolved, and a URL with only a host leaves the path empty.
  struct Row {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } rows[] = {
      {"/", true, "/", ""},
      {"/a%20b?x=1&y", true, "/a b", "x=1&y"},
      {"/a?", true, "/a", ""},
      {"/q?a?b", true, "/q", "a?b"},
      {"http://host:80/p/q?z", true, "/p/q", "z"},
      {"HTTPS://host", true, "", ""},
      {"http://host?q", true, "", "q"},
      {"*", true, "*", ""},
      {"/%2e%2E/x", true, "/../x", ""},
      {"/bad%zz", false, "", ""},
      {"/bad%4", false, "", ""},
      {"host:80", false, "", ""},
      {"relative/path", false, "", ""},
      {"", false, "", ""},
  };
  for (const Row& row : rows) {
    UrlPath url;
    ASSERT_EQ(parseTarget(row.target, url), row.ok) << row.target;
    if (!row.ok) continue;
    EXPECT_EQ(url.path, row.path) << row.target;
    EXPECT_EQ(url.rawQuery, row.query) << row.target;
  }
}

} // namespace
} // namespace routegate::http
