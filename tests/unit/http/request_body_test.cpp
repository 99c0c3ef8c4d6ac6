// The request body as a handler reads it: bodies by length and chunked, read in small buffers
// from bytes that came with the head and bytes still on the socket; "100 Continue"; draining
// within and over a limit; a client that breaks off.
#include "lib/http/request_body.hpp"

#include "lib/http/exchange.hpp"
#include "lib/http/response_writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <string>

namespace routegate::http {
namespace {

using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;

// Only whether the answer's header went out matters to the body.
class HeaderState final : public ResponseWriter {
public:
  // The value given here is what headerSent() reports for the object's whole life; the writing
  // methods do nothing and report success.
  explicit HeaderState(bool sent) : sent_(sent) {}
  Fields& header() override { return fields_; }
  void writeHeader(int) override {}
  Task<error_code> write(std::string_view) override { co_return error_code{}; }
  Task<error_code> flush() override { co_return error_code{}; }
  void streamBody() override {}
  Task<error_code> sendFile(int, std::uint64_t, std::uint64_t) override { co_return error_code{}; }
  void abort() override {}
  bool headerSent() const override { return sent_; }

private:
  Fields fields_;
  bool sent_;
};

struct Outcome {
  std::string body;
  error_code ec;
};

// A connection's side of a loopback TCP connection, with the buffer, parser and body reader it
// keeps, and the client's side.
class Wire {
public:
  // Port 0 lets the system pick a free port. The connect finishes before accept() is called,
  // because the listening socket queues the connection, so one thread can play both sides.
  Wire() {
    net::ip::tcp::acceptor acceptor(ctx, {net::ip::address_v4::loopback(), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    // Without this, leftForNextRequest() would wait for more input once the socket is empty,
    // instead of stopping there.
    server.non_blocking(true);
  }

  // The connection has read `head` and `rest` (what came with it) into its buffer and parsed the
  // head; the body reader starts.
  void received(std::string_view head, std::string_view rest = {}, bool headerSent = false) {
    std::string bytes = std::string(head) + std::string(rest);
    // The buffer may offer less room than the bytes need, so they go in by pieces: each round
    // copies at most what fits in the span and commits just that.
    while (!bytes.empty()) {
      std::span<char> room = in.prepare();
      std::size_t n = std::min(room.size(), bytes.size());
      std::memcpy(room.data(), bytes.data(), n);
      in.commit(n);
      bytes.erase(0, n);
    }
    parser.start(request);
    std::size_t used = 0;
    ParseStatus st = parser.parseHeader(in.data(), used);
    // A head without a body ends in done, one with a body in headerDone. A failed assertion leaves
    // only this method; the calling test goes on.
    ASSERT_TRUE(st == ParseStatus::headerDone || st == ParseStatus::done);
    // Only the head leaves the buffer. What came with it stays there as the first input of the
    // body reader.
    in.consume(used);
    writer.emplace(headerSent);
    body.start(&*writer);
  }
  // Blocks until the kernel has taken all the bytes. The tests read the server's side later on the
  // same thread, so what they send here has to fit in the socket buffers.
  void clientSends(std::string_view bytes) { net::write(client, net::buffer(bytes)); }

  // Runs the task on ctx to its end, for at most ten seconds. A context that ran out of work stays
  // stopped until restart(), and a test may call this several times on one Wire. An unfinished
  // task fails the test and gives T{}, since get() on its future would block with nobody left to
  // run the context.
  template <class T> T run(Task<T> task) {
    std::future<T> f = net::co_spawn(ctx, std::move(task), net::use_future);
    ctx.restart();
    ctx.run_for(10s);
    EXPECT_EQ(f.wait_for(0s), std::future_status::ready) << "the read did not finish";
    return f.wait_for(0s) == std::future_status::ready ? f.get() : T{};
  }
  // Reads the body to its end (or failure) in buffers of `size` bytes.
  Outcome readAll(std::size_t size) {
    return run([](RequestBody& b, std::size_t size) -> Task<Outcome> {
      Outcome out;
      std::string buf(size, '\0');
      for (;;) {
        IoResult r = co_await b.read(std::span<char>(buf.data(), buf.size()));
        // Zero bytes without an error mark the end. The error is looked at as well, so that a
        // failure is not taken for an end.
        if (r.ec) out.ec = r.ec;
        if (r.ec || r.bytes == 0) co_return out;
        out.body.append(buf.data(), r.bytes);
      }
    }(body, size));
  }
  bool drain(std::size_t limit) { return run(body.drain(limit)); }
  // What the client has received until now.
  std::string clientReceived() {
    client.non_blocking(true);
    std::string out;
    char buf[4096];
    error_code ec;
    while (std::size_t n = client.read_some(net::buffer(buf), ec))
      out.append(buf, n);
    // Back to blocking mode, which clientSends() needs for its writes.
    client.non_blocking(false);
    return out;
  }
  // What is left for the next request: unread input of the connection, then the socket's.
  std::string leftForNextRequest() {
    // The buffer comes first because its bytes arrived before those still on the socket. The loop
    // stops when a read gives 0 bytes, as it does on an empty non-blocking socket.
    std::string out(in.data());
    char buf[4096];
    error_code ec;
    while (std::size_t n = server.read_some(net::buffer(buf), ec))
      out.append(buf, n);
    return out;
  }

  net::io_context ctx;
  Socket server{ctx};
  net::ip::tcp::socket client{ctx};
  InputBuffer in{readBufferMax};
  RequestParser parser;
  Request request;
  int ends = 0;
  // Declared after the socket, buffer and parser it works on, so they are built before it and
  // destroyed after it. The callback counts in ends how often the body was reported as finished.
  RequestBody body{server, in, parser, [this] { ++ends; }};
  std::optional<HeaderState> writer;
};

// Follows a body on the wire, so that a reader which takes one byte too many, or leaves one of its
// own, shows up as a difference from this text.
constexpr std::string_view next = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";

TEST(RequestBody, ReadsBodiesInSmallBuffers) {
  struct Case {
    const char* name;
    std::string_view head;
    std::string_view wire; // the body as sent
    std::string_view body; // as the handler reads it
  };
  const Case cases[] = {
      {"by length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n", "hello world",
       "hello world"},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"chunked, extensions and trailer",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5;a=b\r\nhello\r\n1\r\n \r\n005\r\nworld\r\n0\r\nX-Sum: 1\r\n\r\n", "hello world"},
      {"chunked, empty", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       "0\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    // With 4 bytes the cut falls at an awkward place in each body: after "hell", after "5\r\nh",
    // inside the extension at "5;a=", and before the last line feed of "0\r\n\r\n".
    for (std::size_t withHead : {std::size_t(0), std::size_t(4), c.wire.size()}) {
      // A buffer of 1 byte needs at least 11 reads for "hello world"; one of 4096 has room for the
      // next request too, so only the body's own end can stop the reader.
      for (std::size_t size : {1, 3, 4096}) {
        SCOPED_TRACE(testing::Message()
                     << c.name << ", " << withHead << " bytes with the head, buffers of " << size);
        Wire fresh;
        std::string rest = std::string(c.wire.substr(withHead)) + std::string(next);
        fresh.received(c.head, c.wire.substr(0, withHead));
        EXPECT_TRUE(fresh.body.hasBody());
        // This holds even for the empty chunked body that came whole with the head: its last chunk
        // is only found by reading.
        EXPECT_FALSE(fresh.body.complete());
        fresh.clientSends(rest);
        Outcome o = fresh.readAll(size);
        EXPECT_FALSE(o.ec) << o.ec.message();
        EXPECT_EQ(o.body, c.body);
        EXPECT_TRUE(fresh.body.complete());
        EXPECT_EQ(fresh.ends, 1);
        // Read again after the end: nothing, and no second end.
        Outcome again = fresh.readAll(size);
        EXPECT_FALSE(again.ec);
        EXPECT_EQ(again.body, "");
        EXPECT_EQ(fresh.ends, 1);
        EXPECT_EQ(fresh.leftForNextRequest(), next) << "the next request lost or cut";
      }
    }
  }
}

TEST(RequestBody, NoBodyEndsAtOnce) {
  for (std::string_view head : {"GET / HTTP/1.1\r\nHost: a\r\n\r\n",
                                "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"}) {
    SCOPED_TRACE(head);
    Wire t;
    t.received(head, next);
    EXPECT_FALSE(t.body.hasBody());
    EXPECT_TRUE(t.body.complete());
    Outcome o = t.readAll(10);
    EXPECT_FALSE(o.ec);
    EXPECT_EQ(o.body, "");
    // A limit of 0 is enough here because there is nothing to discard.
    EXPECT_TRUE(t.drain(0));
    EXPECT_EQ(t.in.data(), next);
  }
}

TEST(RequestBody, SendsContinueOnceAndOnlyWhenTheClientWaitsForIt) {
  struct Case {
    const char* name;
    std::string_view head;
    bool headerSent; // the answer went out before the body was read
    bool refused;    // the connection answers without reading the body
    bool awaiting;   // the client waits for "100 Continue" once the head is read
    int continues;
  };
  constexpr std::string_view expecting =
      "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 11\r\n\r\n";
  const Case cases[] = {
      {"expected", expecting, false, false, true, 1},
      {"expected, chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
       false, false, true, 1},
      {"not expected", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n", false, false,
       false, 0},
      {"HTTP/1.0", "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 11\r\n\r\n", false,
       false, false, 0},
      {"the answer began", expecting, true, false, true, 0},
      {"refused", expecting, false, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire t;
    t.received(c.head, {}, c.headerSent);
    // This depends on the head alone: it is true even where the answer has begun and no line will
    // be sent.
    EXPECT_EQ(t.body.awaitingContinue(), c.awaiting);
    if (c.refused) t.body.refuseContinue();
    bool chunked = c.head.find("chunked") != std::string_view::npos;
    // The body is sent without waiting for the line, so the reads can finish in every case and
    // only the count of lines differs.
    t.clientSends(chunked ? "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n" : "hello world");
    Outcome o = t.readAll(2);
    EXPECT_FALSE(o.ec) << o.ec.message();
    EXPECT_EQ(o.body, "hello world");
    EXPECT_FALSE(t.body.awaitingContinue());
    std::string sent;
    for (int i = 0; i < c.continues; ++i)
      sent += continueLine;
    EXPECT_EQ(t.clientReceived(), sent);
  }
}

TEST(RequestBody, AnExpectedContinueGoesOutBeforeTheBodyIsThere) {
  Wire t;
  t.received("POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The client sends the body only once told to.
  auto clientWaits = [](net::ip::tcp::socket& c) -> Task<void> {
    // Waits for just as many bytes as the line has. If they differ, nothing is sent and the read
    // runs into the time limit of run().
    std::string got(continueLine.size(), '\0');
    co_await net::async_read(c, net::buffer(got), net::use_awaitable);
    if (got == continueLine)
      co_await net::async_write(c, net::buffer("hello", 5), net::use_awaitable);
  };
  // Only queued here: it runs when readAll() runs ctx. A reader that waited for body bytes before
  // sending its line would leave both sides waiting.
  net::co_spawn(t.ctx, clientWaits(t.client), net::detached);
  Outcome o = t.readAll(100);
  EXPECT_FALSE(o.ec) << o.ec.message();
  EXPECT_EQ(o.body, "hello");
}

TEST(RequestBody, DrainsWithinItsLimitOnly) {
  struct Case {
    const char* name;
    std::size_t bodySize;
    std::size_t limit;
    bool drained;
  };
  // The limit counts body bytes, not chunk framing: 8192 bytes in one chunk take 8205 on the wire
  // ("2000\r\n" before them, 7 bytes after) and still drain within 8192.
  const Case cases[] = {
      {"small", 3000, 256 * 1024, true},
      {"exactly the limit", 8192, 8192, true},
      {"over the limit", 100000, 8192, false},
      {"no room at all", 10, 0, false},
  };
  for (bool chunked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (chunked ? ", chunked" : ""));
      Wire t;
      std::string payload(c.bodySize, 'x');
      if (chunked) {
        t.received("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
        char size[32];
        // Chunk sizes are hexadecimal: 3000 becomes "bb8".
        std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
        t.clientSends(size + payload + "\r\n0\r\n\r\n" + std::string(next));
      } else {
        t.received("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                   std::to_string(payload.size()) + "\r\n\r\n");
        t.clientSends(payload + std::string(next));
      }
      EXPECT_EQ(t.drain(c.limit), c.drained);
      EXPECT_EQ(t.body.complete(), c.drained);
      EXPECT_EQ(t.ends, c.drained ? 1 : 0);
      if (c.drained) {
        EXPECT_EQ(t.leftForNextRequest(), next);
      }
    }
  }
}

TEST(RequestBody, AClientThatBreaksOffIsAReadFailure) {
  struct Case {
    const char* name;
    std::string_view head;
    std::string_view wire;
    bool closes; // the client closes after `wire`
    error_code failure;
  };
  constexpr std::string_view byLength = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n";
  constexpr std::string_view chunked =
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"closes mid-body", byLength, "hello", true, bhttp::error::partial_message},
      {"closes before the body", byLength, "", true, bhttp::error::partial_message},
      {"closes mid-chunk", chunked, "5\r\nhel", true, bhttp::error::partial_message},
      {"closes before the last chunk", chunked, "5\r\nhello\r\n", true,
       bhttp::error::partial_message},
      {"a broken chunk size", chunked, "zz\r\nhello\r\n0\r\n\r\n", false, bhttp::error::bad_chunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire t;
    t.received(c.head);
    t.clientSends(c.wire);
    // What was sent still arrives before the end of the stream: in the first case the reader gets
    // 5 of the 11 announced bytes and then the end.
    if (c.closes) t.client.close();
    Outcome o = t.readAll(3);
    EXPECT_EQ(o.ec, c.failure) << o.ec.message();
    EXPECT_FALSE(t.body.complete());
    EXPECT_EQ(t.ends, 0);
    // The failure stays: a later read and a drain fail as well.
    EXPECT_EQ(t.readAll(3).ec, c.failure);
    // The limit of 1048576 bytes is far above the size of these bodies, so the failure, not the
    // limit, makes the drain give up.
    EXPECT_FALSE(t.drain(1 << 20));
  }
}

} // namespace
} // namespace routegate::http
