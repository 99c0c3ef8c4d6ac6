// Nothing of one connection reaches another: requests abandoned at every stage, rejected
// requests with more behind them and heads at the size limit, each followed by clean requests
// on fresh connections, enough of them to land on every event loop of the service. Each clean
// request is answered differently when bytes or state left by an earlier client come first.
#include "tests/support/fake_engine.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/service.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace routegate::test {
namespace {

using namespace std::chrono_literals;

const std::string page = "<!doctype html>\n<title>isolation</title>\n";
const std::string getPage = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// A redirect that names the connection that asked, in its Location and its body; a byte in
// front of its request line changes its answer.
std::string probeName(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%06d", n);
  return text;
}
std::string redirect(int n) {
  return "GET /static?probe=" + probeName(n) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}
std::string redirectAnswer(int n) {
  const std::string location = "/static/?probe=" + probeName(n);
  const std::string body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
  return "HTTP/1.1 301 Moved Permanently\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Location: " +
         location +
         "\r\n"
         "Date: <date>\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A relayed POST whose body names it, so that the engine shows whose body it received.
std::string routeBody(int n) { return "{\"n\":" + probeName(n) + "}"; }
std::string postRoute(int n) {
  std::string body = routeBody(n);
  return "POST /route HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class Isolation : public ::testing::Test {
protected:
  void SetUp() override {
    engine_.reply(
        EngineReply{.fields = {{"Content-Type", "application/json"}}, .body = "{\"route\":1}"});
    ServiceOptions o;
    o.files["static/index.html"] = page;
    o.env["VALHALLA_URL"] = engine_.url();
    service_ = std::make_unique<Service>(o);
    loops_ = eventLoops(service_->pid());
    // References from a service that no client has disturbed yet.
    auto health = exchange(port(), getHealth);
    ASSERT_TRUE(health);
    ASSERT_EQ(maskDate(health->raw), healthAnswer);
    auto pageReply = exchange(port(), getPage);
    ASSERT_TRUE(pageReply);
    ASSERT_EQ(pageReply->status, 200);
    ASSERT_EQ(pageReply->body, page);
    pageAnswer_ = maskDate(pageReply->raw);
    auto route = exchange(port(), postRoute(0));
    ASSERT_TRUE(route);
    ASSERT_EQ(route->body, "{\"route\":1}");
    routeAnswer_ = maskDate(route->raw);
    // Every loop serves once before descriptors are counted: what a loop keeps for good is
    // made by then.
    ASSERT_TRUE(sweep("warm-up"));
    baseline_ = settledDescriptors(service_->pid());
    ASSERT_GT(baseline_, 0);
  }

  int port() const { return service_->port(); }

  // Clean requests from fresh connections, one after another; connections are handed to the
  // event loops in turn, so `rounds` of them per loop reach every loop that often. Each must get
  // its own answer. Each
  // connection leads with a redirect that names it: any byte in front of it changes that answer
  // (even a letter in front of the method takes the body away). A second request behind it
  // checks what a handler gets: the health check, the page, or a relayed body.
  // Returns false after the first wrong answer.
  bool sweep(const std::string& after, int rounds = 2) {
    SCOPED_TRACE("clean requests after: " + after);
    const int count = rounds * loops_ + 2;
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE("clean connection " + std::to_string(i));
      const int n = ++probes_;
      RawClient c(port());
      std::string second = i % 3 == 0 ? getHealth : i % 3 == 1 ? getPage : postRoute(n);
      std::size_t relayed = engine_.requests().size();
      if (!c.send(redirect(n) + second)) {
        ADD_FAILURE() << "cannot send";
        return false;
      }
      auto first = c.readReply(false, 5s);
      if (!first || maskDate(first->raw) != redirectAnswer(n)) {
        EXPECT_EQ(first ? maskDate(first->raw) : "(no answer)", redirectAnswer(n));
        return false;
      }
      auto r = c.readReply(false, 5s);
      const std::string& want = i % 3 == 0 ? healthAnswer : i % 3 == 1 ? pageAnswer_ : routeAnswer_;
      if (!r || maskDate(r->raw) != want) {
        EXPECT_EQ(r ? maskDate(r->raw) : "(no answer)", want);
        return false;
      }
      if (i % 3 == 2) {
        // Exactly one request since carries a probe's body, and it is this one, whole. The
        // engine may also log an abandoned request of before, when it sees that connection end,
        // which can be after this probe began; such a request holds no probe's bytes.
        auto requests = engine_.requests();
        std::vector<std::string> probes;
        for (std::size_t k = relayed; k < requests.size(); ++k)
          if (requests[k].body.find("{\"n\":") != std::string::npos)
            probes.push_back(requests[k].body);
        if (probes != std::vector<std::string>{routeBody(n)}) {
          ADD_FAILURE() << "the engine did not get exactly this body: " << probes.size()
                        << " requests with a probe's body, of " << requests.size() - relayed
                        << (probes.empty() ? "" : "; the last: " + probes.back());
          return false;
        }
      }
    }
    return true;
  }

  // Sends `prefix` on a connection of its own and closes it (after reading one answer when
  // `readAnswer`). Returns once the service has closed its end, which it does only after the
  // connection's state has gone back to wherever it is kept: the next client must find it so.
  // The service is at rest before, so that only this connection moves its descriptor count.
  void abandon(const std::string& prefix, bool readAnswer = false) {
    settle();
    const int pid = service_->pid();
    const int before = openDescriptors(pid);
    {
      RawClient c(port());
      ASSERT_TRUE(c.send(prefix));
      if (readAnswer) {
        ASSERT_TRUE(c.readReply()) << "no answer to the complete request";
      }
      ASSERT_TRUE(waitFor([&] { return openDescriptors(pid) > before; }))
          << "the service did not accept the connection";
    }
    ASSERT_TRUE(waitFor([&] { return openDescriptors(pid) <= before; }))
        << "the service kept the abandoned connection open";
  }

  static bool waitFor(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Waits until the service holds no more descriptors than at rest.
  void settle() {
    ASSERT_LE(waitForDescriptorsAtMost(service_->pid(), baseline_, 5s), baseline_)
        << "the service did not close what it opened";
  }

  FakeEngine engine_;
  std::unique_ptr<Service> service_;
  int loops_ = 1;
  int baseline_ = 0;
  int probes_ = 0;
  std::string pageAnswer_;
  std::string routeAnswer_;
};

TEST_F(Isolation, AbandonedRequestsLeaveNothingForTheNextClient) {
  const std::string get =
      "GET /healthz HTTP/1.1\r\nHost: x\r\nUser-Agent: probe/1\r\nAccept: */*\r\n\r\n";
  const std::string body(40, 'b');
  const std::string post = "POST /route HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 40\r\n\r\n" +
                           body;
  const std::string postHealth = "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n";
  struct Case {
    const char* name;
    std::string prefix;
    bool readAnswer = false; // the prefix holds a complete request first
  };
  const Case cases[] = {
      {"one byte", "G"},
      {"after the method", "GET "},
      {"inside the target", "GET /heal"},
      {"the target without a line end", "GET /healthz"},
      {"inside the version", "GET /healthz HTTP/1."},
      {"request line up to its CR", "GET /healthz HTTP/1.1\r"},
      {"after the request line", "GET /healthz HTTP/1.1\r\n"},
      {"inside a field name", "GET /healthz HTTP/1.1\r\nHost: x\r\nUser-Ag"},
      {"inside a field value", "GET /healthz HTTP/1.1\r\nHost: x\r\nUser-Agent: pro"},
      {"a field without its line end", "GET /healthz HTTP/1.1\r\nHost: x\r\nUser-Agent: probe/1"},
      {"header block minus its last line", get.substr(0, get.size() - 2)},
      {"header block minus its last LF", get.substr(0, get.size() - 1)},
      {"POST, inside the head", "POST /route HTTP/1.1\r\nHost: x\r\nContent-Length: 4"},
      {"POST to the relay, inside the body", post.substr(0, post.size() - 30)},
      {"chunked POST to the relay, inside a chunk",
       "POST /route HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"},
      {"chunked POST to the relay, inside a chunk size",
       "POST /route HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1"},
      // The answer waits for the body to be read off.
      {"POST to the health check, inside the body", postHealth + "bbbbbbbbbb"},
      {"a full request, then a partial one", get + "GET /heal", true},
      {"a full request, then a header block minus its last line",
       get + get.substr(0, get.size() - 2), true},
      {"a full POST, then a partial POST", post + post.substr(0, 60), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    abandon(c.prefix, c.readAnswer);
    if (HasFatalFailure()) return;
    sweep(c.name);
  }
  EXPECT_TRUE(service_->running()) << service_->stderrText();
}

// Every cut of a typical request, from its first byte to the last but one.
TEST_F(Isolation, EveryCutOfARequestLeavesNothing) {
  const std::string get = "GET /healthz?a=1 HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n";
  for (std::size_t cut = 1; cut < get.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    abandon(get.substr(0, cut));
    if (HasFatalFailure()) return;
    sweep(get.substr(0, cut), 1);
  }
}

// The reproduction as first seen: the rest of an abandoned request, sent by a stranger, must not
// complete it; a stranger's own request must not be spoiled by it.
TEST_F(Isolation, TheRestOfAnAbandonedRequestCompletesNothing) {
  const std::string rest = " HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    abandon("GET /healthz");
    for (int i = 0; i <= loops_; ++i) {
      RawClient c(port());
      ASSERT_TRUE(c.send(rest));
      std::string got;
      EXPECT_EQ(c.readToEnd(got, 5s), RawClient::Ending::closed);
      ASSERT_EQ(got, fixedBadRequest) << "connection " << i;
    }
    settle();
    abandon("GET /healthz");
    for (int i = 0; i <= loops_; ++i) {
      auto r = exchange(port(), getPage);
      ASSERT_TRUE(r) << "connection " << i;
      ASSERT_EQ(maskDate(r->raw), pageAnswer_) << "connection " << i;
    }
  }
}

// After a request the server cannot take, the connection ends: a request behind it, sent with it
// or after the answer, is never served, and nothing of either is left for the next client.
TEST_F(Isolation, RejectedRequestEndsTheConnection) {
  const char* rejected[] = {
      "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /route HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "xchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "POST /route HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
  };
  for (const char* request : rejected) {
    for (bool together : {true, false}) {
      SCOPED_TRACE(std::string(together ? "sent together: " : "sent after the answer: ") + request);
      std::size_t relayed = engine_.requests().size();
      {
        RawClient c(port());
        std::string got;
        RawClient::Ending end;
        if (together) {
          ASSERT_TRUE(c.send(request + getHealth));
          end = c.readToEnd(got, 5s);
        } else {
          ASSERT_TRUE(c.send(request));
          std::string answer;
          // Wait for the whole fixed answer, then offer the next request.
          auto deadline = std::chrono::steady_clock::now() + 5s;
          while (answer.size() < fixedBadRequest.size() &&
                 std::chrono::steady_clock::now() < deadline)
            answer += c.readAll(50ms);
          c.send(getHealth); // may fail: the server is closing
          end = c.readToEnd(got, 5s);
          got = answer + got;
        }
        EXPECT_NE(end, RawClient::Ending::timeout) << "the connection stayed open";
        ASSERT_EQ(got, fixedBadRequest);
      }
      EXPECT_EQ(engine_.requests().size(), relayed) << "a rejected request reached the engine";
      settle();
      if (HasFatalFailure()) return;
      sweep(request);
    }
  }
}

// A client that sends many requests at once and reads none of the answers: they are served where
// they arrive until the socket is full, the rest waits in the connection's coroutine; the client
// then vanishes. Nothing of it is left for the next clients.
TEST_F(Isolation, ClientGoneWhileItsAnswersWait) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    {
      // A small receive buffer, so that the server's sends soon find the socket full.
      RawClient c(port(), "127.0.0.1", 16384);
      std::string many;
      for (int i = 0; i < 3000; ++i)
        many += getHealth;
      ASSERT_TRUE(c.send(many));
      std::this_thread::sleep_for(100ms);
      if (reset) c.reset();
    }
    settle();
    if (HasFatalFailure()) return;
    sweep(reset ? "a reset with answers waiting" : "a close with answers waiting");
  }
  EXPECT_TRUE(service_->running()) << service_->stderrText();
}

std::string healthOfSize(std::size_t total, std::size_t targetPad = 0) {
  std::string head = "GET /healthz";
  if (targetPad > 0) head += "?" + std::string(targetPad - 1, 'q');
  head += " HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  return head + std::string(total - head.size() - tail.size(), 'p') + tail;
}

// The limit counts request line and header block together; a head of exactly the limit is
// served (with the request behind it), one byte more gets the fixed 431 and nothing else.
TEST_F(Isolation, HeadsAtTheSizeLimit) {
  struct Case {
    const char* name;
    std::string head;
    bool served;
  };
  const Case cases[] = {
      {"exactly the limit", healthOfSize(headerBlockLimit), true},
      {"exactly the limit, most of it in the target", healthOfSize(headerBlockLimit, 1048576),
       true},
      {"one byte over", healthOfSize(headerBlockLimit + 1), false},
      {"one byte over, most of it in the target", healthOfSize(headerBlockLimit + 1, 1048576),
       false},
      {"far over, no end in sight",
       "GET /healthz HTTP/1.1\r\nX-Pad: " + std::string(headerBlockLimit + 65536, 'p'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.head.size() == headerBlockLimit, c.served);
    {
      RawClient client(port());
      // Sent with a request behind it: served as the next request, or never.
      client.send(c.head + getHealth);
      if (c.served) {
        for (int i = 0; i < 2; ++i) {
          auto r = client.readReply(false, 20s);
          ASSERT_TRUE(r) << "answer " << i;
          EXPECT_EQ(maskDate(r->raw), healthAnswer) << "answer " << i;
        }
      } else {
        std::string got;
        EXPECT_NE(client.readToEnd(got, 20s), RawClient::Ending::timeout);
        EXPECT_EQ(got, fixedHeaderTooLarge);
      }
    }
    settle();
    if (HasFatalFailure()) return;
    sweep(c.name);
  }
}

} // namespace
} // namespace routegate::test
