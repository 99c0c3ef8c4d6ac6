// The facility against a fake answer writer: what reaches the writer as body calls, and what
// is opened and closed. The replies themselves are checked end to end.
#include "lib/files/file_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <tuple>

namespace routegate::files {
namespace {

namespace fs = std::filesystem;

// Records an answer in memory instead of sending it. Bytes given to write and bytes read from a
// descriptor both end up in `body`, in call order, so a test sees the whole payload with its
// framing, while `sends` keeps just the descriptor ranges. Every coroutine here finishes without
// waiting for anything.
class FakeWriter : public http::ResponseWriter {
public:
  Fields fields;
  int status = 0;
  std::string body;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sends; // offset, count
  bool failSends = false;
  bool aborted = false;

  Fields& header() override { return fields; }
  // The first status stays: a later call, such as the implicit 200 from write, does not replace
  // it. Zero means no header yet, which headerSent relies on.
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  Task<error_code> write(std::string_view b) override {
    writeHeader(200);
    body += b;
    co_return error_code{};
  }
  Task<error_code> flush() override { co_return error_code{}; }
  void streamBody() override {}
  // The length must be announced before any file bytes go out. The range is recorded ahead of the
  // simulated failure, so a failed send still counts in `sends` but adds nothing to `body`. pread
  // takes its own offset and leaves the descriptor's position alone; a range past the end of the
  // file reads short and fails the check.
  Task<error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override {
    EXPECT_TRUE(fields.has("Content-Length"));
    sends.emplace_back(offset, count);
    if (failSends) co_return make_error_code(boost::system::errc::broken_pipe);
    std::string buf(count, '\0');
    EXPECT_EQ(::pread(fd, buf.data(), count, static_cast<off_t>(offset)),
              static_cast<ssize_t>(count));
    body += buf;
    co_return error_code{};
  }
  void abort() override { aborted = true; }
  bool headerSent() const override { return status != 0; }
};

// The iterator holds a descriptor of its own while it walks the directory, so the count includes
// it. That extra one is there on each call, so compare two counts and don't read one as absolute.
int openFdCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

class FileServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run in parallel out of each other's
    // directories.
    root_ = fs::temp_directory_path() /
            ("fs-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "dir");
    std::string data;
    // Byte i is 'a' + i % 26, so offset 27 holds 'b'. The size of 1000 is what the expected ranges
    // below are worked out from.
    for (int i = 0; i < 1000; ++i)
      data.push_back(static_cast<char>('a' + i % 26));
    std::ofstream(root_ / "app.js") << data;
  }
  void TearDown() override { fs::remove_all(root_); }

  // `immediateFirst`: the immediate form first, and the coroutine for what it declines.
  FakeWriter serve(std::string method, std::string path,
                   std::vector<std::pair<std::string, std::string>> fields = {},
                   bool failSends = false, bool immediateFirst = false) {
    http::Request r;
    r.method = std::move(method);
    r.url.path = path;
    for (auto& [k, v] : fields)
      r.fields.add(k, v);
    FakeWriter w;
    w.failSends = failSends;
    net::io_context ctx;
    std::string root = root_.string();
    // When the immediate form returns true the answer is complete and no coroutine may run.
    // Otherwise the coroutine gets the same request, along with any file already held in it. The
    // writer, request and root are locals, so they have to outlive the run below.
    if (immediateFirst && serveTreeNow(w, r, root, path)) return w;
    net::co_spawn(ctx, serveTree(w, r, root, path), net::detached);
    ctx.run();
    return w;
  }
  fs::path root_;
};

TEST_F(FileServerTest, BodiesGoThroughSendFileAtTheRightOffsets) {
  using Sends = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(serve("GET", "/app.js").sends, (Sends{{0, 1000}}));
  // A suffix range counts from the end: 1000 - 100 = 900.
  EXPECT_EQ(serve("GET", "/app.js", {{"Range", "bytes=-100"}}).sends, (Sends{{900, 100}}));
  // Both ends of a range are inclusive, so 10-19 is 10 bytes. The parts go out in the order asked,
  // not sorted by offset.
  EXPECT_EQ(serve("GET", "/app.js", {{"Range", "bytes=10-19,0-1"}}).sends,
            (Sends{{10, 10}, {0, 2}}));
  // No range, one range and several: HEAD announces a length for each but sends no body, not even
  // multipart framing.
  for (auto fields : {std::vector<std::pair<std::string, std::string>>{},
                      {{"Range", "bytes=1-2"}},
                      {{"Range", "bytes=1-2,4-5"}}}) {
    FakeWriter w = serve("HEAD", "/app.js", fields);
    EXPECT_TRUE(w.sends.empty());
    EXPECT_TRUE(w.body.empty());
    EXPECT_TRUE(w.fields.has("Content-Length"));
  }
}

TEST_F(FileServerTest, MultipartLengthIsExact) {
  // The open range 990- runs to the last byte, 999. `body` collects part headers and delimiters as
  // well as file bytes, so its size is what Content-Length has to equal.
  FakeWriter w = serve("GET", "/app.js", {{"Range", "bytes=0-1,10-19,990-"}});
  EXPECT_EQ(w.status, 206);
  EXPECT_EQ(w.fields.get("Content-Length"), std::to_string(w.body.size()));
  std::string_view ct = w.fields.get("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary="));
  std::string boundary(ct.substr(ct.find('=') + 1));
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(w.body.starts_with("--" + boundary + "\r\n"));
  EXPECT_TRUE(w.body.ends_with("\r\n--" + boundary + "--\r\n"));
  FakeWriter again = serve("GET", "/app.js", {{"Range", "bytes=0-1,10-19"}});
  EXPECT_NE(again.fields.get("Content-Type"), ct); // a fresh boundary per reply
}

TEST_F(FileServerTest, FailedSendAbortsTheAnswer) {
  // Two ranges would normally mean two sends. The first one fails, so a single recorded send shows
  // that the second part was not tried.
  FakeWriter w = serve("GET", "/app.js", {{"Range", "bytes=0-1,10-19"}}, true);
  EXPECT_TRUE(w.aborted);
  EXPECT_EQ(w.sends.size(), 1u); // nothing after the failure
}

TEST_F(FileServerTest, PipeCannotSeekBack) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  // Hold a writer so that opening the pipe for reading does not wait.
  int writer = ::open((root_ / "pipe").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  FakeWriter w = serve("GET", "/pipe");
  ::close(writer);
  // A pipe opens like a file but has no size to seek to, so the reply is an error, and it must not
  // carry the pipe's modification time.
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "seeker can't seek\n");
  EXPECT_FALSE(w.fields.has("Last-Modified"));
}

TEST_F(FileServerTest, ClosesEverythingItOpens) {
  std::ofstream(root_ / "dir" / "index.html") << "<p>x</p>";
  fs::create_directories(root_ / "list");
  // Counted after the setup streams are closed, so any difference at the end comes from serving.
  int before = openFdCount();
  // A file, a directory with an index, one without, one lacking its slash, a missing name, a path
  // through a file, and an index asked for by name.
  for (std::string p :
       {"/app.js", "/dir/", "/list/", "/dir", "/missing", "/app.js/x", "/dir/index.html"}) {
    for (bool immediateFirst : {false, true}) {
      serve("GET", p, {}, false, immediateFirst);
      serve("GET", p, {{"Range", "bytes=0-0,2-3"}}, false, immediateFirst);
      // This condition ends the request for an existing file without a body, so the descriptor
      // must also be closed when nothing is sent from it.
      serve("GET", p, {{"If-None-Match", "*"}}, false, immediateFirst);
    }
  }
  // Held by the immediate form for a coroutine that never comes: closed with the request.
  {
    http::Request r;
    r.method = "GET";
    r.url.path = "/list/";
    FakeWriter w;
    std::string root = root_.string();
    EXPECT_FALSE(serveTreeNow(w, r, root, r.url.path));
    EXPECT_TRUE(r.heldFile.fd);
  }
  EXPECT_EQ(openFdCount(), before);
}

} // namespace
} // namespace routegate::files
