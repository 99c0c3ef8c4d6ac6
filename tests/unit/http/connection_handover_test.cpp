// Where the inline path hands a connection to its coroutine: a head still incomplete, a body
// to read, an answer that waits, a send the socket does not take whole, a refused head; each
// with requests pipelined behind it. Every answer must come whole, in order, to its own request,
// and the path counters must show that the hand-over happened.
#include "lib/http/connection.hpp"

#include "tests/support/raw_client.hpp"
#include "tests/unit/http/loopback.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace routegate::http {
namespace {

using namespace std::chrono_literals;
using routegate::test::RawClient;
using test::LoopbackServer;

// "/now?<id>" is answered at once, "/later?<id>" only as a coroutine; "/big?<id>" fills most of
// the answer buffer; "/echo" returns its body.
std::string idOf(const Request& r) { return r.url.rawQuery; }

bool answerNow(ResponseWriter& w, Request& r) {
  const std::string& p = r.url.path;
  if (p == "/now") return w.writeNow("now " + idOf(r));
  if (p == "/big") {
    std::string body = "big " + idOf(r) + " ";
    body.resize(2000, '.');
    return w.writeNow(body);
  }
  return false;
}

Task<void> answerLater(ResponseWriter& w, Request& r) {
  if (answerNow(w, r)) co_return;
  if (r.url.path == "/later") {
    co_await w.write("later " + idOf(r));
  } else if (r.url.path == "/echo") {
    std::string body;
    char buf[256];
    for (;;) {
      IoResult res = co_await r.body->read(buf);
      if (res.ec || res.bytes == 0) break;
      body.append(buf, res.bytes);
    }
    co_await w.write("echo " + body);
  }
}

const Handlers handlers{answerLater, answerNow};

std::string get(const std::string& pathAndQuery) {
  return "GET " + pathAndQuery + " HTTP/1.1\r\nHost: t\r\n\r\n";
}
std::string post(const std::string& body) {
  return "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

struct HandOverCase {
  const char* name;
  // Sent one after another, each once the server has had time to take the one before.
  std::vector<std::string> pieces;
  std::vector<std::string> answers; // the bodies, in order
  std::uint64_t inlined;
  std::uint64_t coroutine;
  std::uint64_t midHead, handler; // hand-overs expected at least
};

class HandOver : public ::testing::TestWithParam<HandOverCase> {};

TEST_P(HandOver, AnswersEveryRequestInOrder) {
  const HandOverCase& c = GetParam();
  LoopbackServer server(handlers, 1);
  RawClient client(server.port());
  for (std::size_t i = 0; i < c.pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms); // a read of its own on the server
    ASSERT_TRUE(client.send(c.pieces[i]));
  }
  for (const std::string& want : c.answers) {
    auto r = client.readReply();
    ASSERT_TRUE(r) << "no answer; want " << want;
    EXPECT_EQ(r->body, want);
    EXPECT_TRUE(r->complete);
  }
  // Nothing more comes, and the connection still serves.
  ASSERT_TRUE(client.send(get("/now?last")));
  auto last = client.readReply();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "now last");
  AnswerPaths p = server.answerPaths();
  EXPECT_EQ(p.inlined, c.inlined + 1);
  EXPECT_EQ(p.coroutine, c.coroutine);
  EXPECT_GE(p.midHead, c.midHead);
  EXPECT_GE(p.handler, c.handler);
}

const std::string head1 = get("/now?1");
const std::string post11 = post("hello world");
const std::size_t fiveBodyBytes = post11.find("\r\n\r\n") + 4 + 5;

INSTANTIATE_TEST_SUITE_P(
    Connection, HandOver,
    ::testing::Values(
        HandOverCase{"MidHead", {head1.substr(0, 20), head1.substr(20)}, {"now 1"}, 0, 1, 1, 0},
        HandOverCase{
            "MidHeadAfterInlineAnswers",
            {get("/now?1") + get("/now?2") + head1.substr(0, 9), head1.substr(9) + get("/now?3")},
            {"now 1", "now 2", "now 1", "now 3"},
            2,
            2,
            1,
            0},
        HandOverCase{"MidHeadAtTheBlankLine",
                     {get("/now?1") + head1.substr(0, head1.size() - 1), "\n" + get("/later?2")},
                     {"now 1", "now 1", "later 2"},
                     1,
                     2,
                     1,
                     0},
        HandOverCase{"MidBody",
                     {get("/now?1") + post11.substr(0, fiveBodyBytes),
                      post11.substr(fiveBodyBytes) + get("/now?2")},
                     {"now 1", "echo hello world", "now 2"},
                     1,
                     2,
                     0,
                     1},
        HandOverCase{"WholeBodyWithPipelinedRequests",
                     {get("/now?1") + post("abc") + get("/now?2") + get("/later?3")},
                     {"now 1", "echo abc", "now 2", "later 3"},
                     1,
                     3,
                     0,
                     1},
        HandOverCase{"AnswerThatWaits",
                     {get("/now?1") + get("/later?2") + get("/now?3")},
                     {"now 1", "later 2", "now 3"},
                     1,
                     2,
                     0,
                     1},
        HandOverCase{"BodyAfterTheWait",
                     {get("/later?1"), post("xyz"), get("/now?2")},
                     {"later 1", "echo xyz", "now 2"},
                     1,
                     2,
                     0,
                     2}),
    [](const ::testing::TestParamInfo<HandOverCase>& info) { return info.param.name; });

// A refused head behind answered ones: the fixed 400 follows their answers, and nothing behind
// it is served.
TEST(HandOverRefused, AfterInlineAnswers) {
  LoopbackServer server(handlers, 1);
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/now?1") + "GET / HTTP/1.1\r\n\r\n" + get("/now?2")));
  auto r = client.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "now 1");
  EXPECT_EQ(client.readAll(), badRequestReply);
  EXPECT_EQ(server.answerPaths().inlined, 1u);
}

// A client that half-closes right after its last request: the end arrives with the request's
// bytes, its readiness taken already by the wake that read them, and the read that took them
// ended before the end. The connection must still see it and close, on either path, for the
// first request of a connection and for a later one (the connection idle in between).
TEST(HandOverEnd, ClientEndRightAfterTheLastRequestCloses) {
  for (bool inlined : {true, false}) {
    for (bool later : {false, true}) {
      SCOPED_TRACE(std::string(inlined ? "inline" : "coroutine") +
                   (later ? ", a later request" : ", the first request"));
      LoopbackServer server(handlers, 1);
      RawClient client(server.port());
      const std::string path = inlined ? "/now" : "/later";
      if (later) {
        ASSERT_TRUE(client.send(get(path + "?1")));
        ASSERT_EQ(client.readAnswer().body, (inlined ? "now 1" : "later 1"));
        std::this_thread::sleep_for(20ms); // parked in the idle set meanwhile
      }
      ASSERT_TRUE(client.send(get(path + "?2")));
      client.shutdownWrite();
      EXPECT_EQ(client.readAnswer().body, (inlined ? "now 2" : "later 2"));
      EXPECT_TRUE(client.closedByPeer(3s)) << "the connection stays open after the client's end";
    }
  }
}

// `count` requests for `path`?<n> of 64 bytes each: every read of the server's 4096-byte block
// ends between two of them.
std::string blockAligned(const std::string& path, int count) {
  std::string all;
  for (int i = 0; i < count; ++i) {
    std::string r = "GET " + path + "?" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\nX: ";
    r.append(64 - r.size() - 4, 'x').append("\r\n\r\n");
    all += r;
  }
  return all;
}

// Requests sent at once that fill the server's reads exactly: after the answers to one read,
// the rest waits in the socket with no readiness edge to come for it, on either path.
TEST(HandOver, ReadsThatEndBetweenRequests) {
  for (bool inlined : {true, false}) {
    SCOPED_TRACE(inlined ? "inline" : "coroutine");
    LoopbackServer server(Handlers{answerLater, inlined ? ImmediateHandler(answerNow) : nullptr},
                          1);
    RawClient client(server.port());
    constexpr int count = 640;
    ASSERT_TRUE(client.send(blockAligned(inlined ? "/now" : "/later", count)));
    for (int i = 0; i < count; ++i) {
      auto r = client.readReply();
      ASSERT_TRUE(r) << "answer " << i;
      ASSERT_EQ(r->body, (inlined ? "now " : "later ") + std::to_string(i));
    }
    AnswerPaths p = server.answerPaths();
    EXPECT_EQ(inlined ? p.inlined : p.coroutine, static_cast<std::uint64_t>(count));
  }
}

// A client that sends many requests and reads nothing: the socket fills while answers are
// served inline, the send that would block goes on in the coroutine, and the requests behind
// it are answered in order once the client reads.
TEST(HandOverSending, SocketFullWithRequestsBehind) {
  LoopbackServer server(handlers, 1);
  // A small receive buffer: the kernel would otherwise take megabytes unread.
  RawClient client(server.port(), "127.0.0.1", 16384);
  constexpr int count = 3000;
  // Each read ends between two requests: none waits for the rest of its head, and the send is
  // what stops the inline path.
  const std::string all = blockAligned("/big", count);
  // From a thread of its own: the server stops reading while its answers cannot go out.
  std::thread sender([&] { EXPECT_TRUE(client.send(all)); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.answerPaths().sending == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_GT(server.answerPaths().sending, 0u) << "the socket never filled";
  for (int i = 0; i < count; ++i) {
    auto r = client.readReply();
    if (!r) {
      AnswerPaths q = server.answerPaths();
      ADD_FAILURE() << "answer " << i << " paths " << q.inlined << " " << q.coroutine << " "
                    << q.midHead << " " << q.handler << " " << q.sending << " pending "
                    << client.pending().size();
      sender.join();
      return;
    }
    ASSERT_EQ(r->body.substr(0, r->body.find(' ', 4)), "big " + std::to_string(i));
    ASSERT_EQ(r->body.size(), 2000u);
  }
  sender.join();
  AnswerPaths p = server.answerPaths();
  EXPECT_EQ(p.inlined + p.coroutine, static_cast<std::uint64_t>(count));
  EXPECT_GT(p.coroutine, 0u);
}

} // namespace
} // namespace routegate::http
