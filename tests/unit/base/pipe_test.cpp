// The relay's copy rules over scripted sources and sinks: the held first bytes, a cut body, a
// slow source and a failing sink.
#include "lib/base/pipe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace routegate {
namespace {

// One read of a scripted source: its bytes (or its failure), and whether the next read would
// complete without waiting.
struct Step {
  std::string bytes;
  bool readyAfter = false;
  bool fail = false;
};

class ScriptedSource final : public ByteSource {
public:
  explicit ScriptedSource(std::vector<Step> steps, bool readyAtFirst = false)
      : steps_(steps.begin(), steps.end()), ready_(readyAtFirst) {}
  Task<IoResult> read(std::span<char> buf) override {
    if (steps_.empty()) co_return IoResult{}; // the end
    Step& s = steps_.front();
    if (s.fail) co_return IoResult{make_error_code(boost::system::errc::connection_reset), 0};
    std::size_t n = std::min(buf.size(), s.bytes.size());
    std::copy_n(s.bytes.data(), n, buf.data());
    s.bytes.erase(0, n);
    if (s.bytes.empty()) {
      ready_ = s.readyAfter;
      steps_.pop_front();
    }
    co_return IoResult{{}, n};
  }
  bool ready() override { return ready_; }

private:
  std::deque<Step> steps_;
  bool ready_;
};

// Records what reaches it as one line of events: "w:<bytes>", "flush", "stream", "abort".
class RecordingSink final : public ByteSink {
public:
  explicit RecordingSink(int failAtWrite = -1) : failAt_(failAtWrite) {}
  Task<error_code> write(std::string_view bytes) override {
    if (writes_++ == failAt_) co_return make_error_code(boost::system::errc::broken_pipe);
    events.push_back("w:" + std::string(bytes));
    co_return error_code{};
  }
  Task<error_code> flush() override {
    events.push_back("flush");
    co_return error_code{};
  }
  void streamBody() override { events.push_back("stream"); }
  void abort() override { events.push_back("abort"); }
  std::vector<std::string> events;

private:
  int failAt_;
  int writes_ = 0;
};

PipeEnd runPipe(ByteSource& source, ByteSink& sink, std::size_t hold) {
  net::io_context io;
  auto done = net::co_spawn(io, pipe(source, sink, PipeRules{.holdFirst = hold}), net::use_future);
  io.run();
  return done.get();
}

using Events = std::vector<std::string>;

TEST(Pipe, CopiesByTheRelaysRules) {
  const std::string big(600, 'x');
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t hold;
    PipeEnd end;
    Events events;
  };
  const Case cases[] = {
      // Held, waited for and written whole: the sink can give it a length.
      {"ShortBodyInPiecesLeavesInOneWrite",
       {{"ab"}, {"cd"}, {"e"}},
       8,
       PipeEnd::whole,
       {"w:abcde"}},
      {"EmptyBodyWritesNothing", {}, 8, PipeEnd::whole, {}},
      // Exactly the held size is no longer short: a stream, its end in the same write.
      {"BodyOfTheHeldSizeIsAStream", {{"abcd", true}}, 4, PipeEnd::whole, {"stream", "w:abcd"}},
      // Past the hold, bytes wait in the sink only while more are already here.
      {"SlowSourceIsFlushedAtEveryWait",
       {{"abcd"}, {"ef"}, {"gh"}},
       4,
       PipeEnd::whole,
       {"stream", "w:abcd", "flush", "w:ef", "flush", "w:gh", "flush"}},
      {"ReadySourceIsNotFlushedBetweenReads",
       {{"abcd", true}, {"ef", true}, {"gh", true}},
       4,
       PipeEnd::whole,
       {"stream", "w:abcdefgh"}},
      // A cut before the hold was reached: what came goes out, then the cut.
      {"CutWhileHeldSendsWhatCameThenAborts",
       {{"ab"}, {"", false, true}},
       8,
       PipeEnd::sourceFailed,
       {"w:ab", "flush", "abort"}},
      {"CutAfterTheHoldAborts",
       {{"abcd"}, {"ef"}, {"", false, true}},
       4,
       PipeEnd::sourceFailed,
       {"stream", "w:abcd", "flush", "w:ef", "flush", "abort"}},
      {"LargeBodyFillsTheBufferBeforeItsFirstWrite",
       {{big, true}, {"tail", true}},
       512,
       PipeEnd::whole,
       {"stream", "w:" + big + "tail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source(c.steps);
    RecordingSink sink;
    EXPECT_EQ(runPipe(source, sink, c.hold), c.end);
    EXPECT_EQ(sink.events, c.events);
  }
}

TEST(Pipe, FailingSinkEndsTheCopyCut) {
  struct Case {
    const char* name;
    int failAtWrite;
    Events events;
  };
  const Case cases[] = {
      {"FirstWrite", 0, {"stream", "abort"}},
      {"LaterWrite", 1, {"stream", "w:abcd", "flush", "abort"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source({{"abcd"}, {"ef"}, {"gh"}});
    RecordingSink sink(c.failAtWrite);
    EXPECT_EQ(runPipe(source, sink, 4), PipeEnd::sinkFailed);
    EXPECT_EQ(sink.events, c.events);
  }
}

} // namespace
} // namespace routegate
