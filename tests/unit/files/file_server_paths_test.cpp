// The file server's immediate form and its coroutine give the same answers, byte for byte: each
// request of the table is served by a server with both forms and by one with the coroutine
// alone, and the answers compared. The immediate form must answer the small ones itself; what it
// declines, the coroutine serves from the file the immediate form opened, and nothing of that
// file reaches the connection's next request.
#include "lib/files/file_server.hpp"

#include "tests/support/fixture.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/unit/http/loopback.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace routegate::files {
namespace {

using routegate::test::RawClient;

class FilePaths : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    root_ = std::filesystem::temp_directory_path() /
            ("routegate-file-paths-" + std::to_string(::getpid()));
    test::writeFile(root_ / "small.txt", std::string(700, 's'));
    test::writeFile(root_ / "page.html", "<!doctype html><title>t</title>\n");
    test::writeFile(root_ / "big.bin", std::string(40000, 'b'));
    test::writeFile(root_ / "bug.bin", std::string(30000, 'u')); // a name as long as big.bin's
    test::writeFile(root_ / "big.js", std::string(20000, 'j'));
    test::writeFile(root_ / "empty.txt", "");
    test::writeFile(root_ / "dir" / "index.html", "index\n");
    test::writeFile(root_ / "list" / "a.txt", "a");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(root_); }

  static Task<void> later(http::ResponseWriter& w, http::Request& r) {
    return serveTree(w, r, rootText(), r.url.path);
  }
  static bool now(http::ResponseWriter& w, http::Request& r) {
    ++nowCalls_;
    return serveTreeNow(w, r, rootText(), r.url.path);
  }
  static std::string_view rootText() {
    static const std::string text = root_.string();
    return text;
  }

  // A multipart answer's boundary, fresh for each answer, as "<boundary>".
  static std::string maskBoundary(std::string raw) {
    const std::string_view key = "boundary=";
    const std::size_t at = raw.find(key);
    if (at == std::string::npos) return raw;
    const std::string boundary = raw.substr(at + key.size(), raw.find('\r', at) - at - key.size());
    for (std::size_t i = 0; (i = raw.find(boundary, i)) != std::string::npos;)
      raw.replace(i, boundary.size(), "<boundary>");
    return raw;
  }

  // The raw answer, its Date and boundary masked, and which path served it.
  static std::string answer(bool withNow, const std::string& request, bool head,
                            http::AnswerPaths& paths) {
    http::test::LoopbackServer server(
        http::Handlers{later, withNow ? http::ImmediateHandler(now) : nullptr}, 1);
    RawClient client(server.port());
    EXPECT_TRUE(client.send(request));
    auto r = client.readReply(head);
    paths = server.answerPaths();
    return r ? maskBoundary(test::maskDate(r->raw)) : "(no answer)";
  }

  static inline std::filesystem::path root_;
  static inline std::atomic<int> nowCalls_{0};
};

TEST_F(FilePaths, SameAnswersOnBothPaths) {
  struct Case {
    const char* name;
    std::string request;
    bool inlined; // the immediate form answers it
  };
  const std::string past = "Sat, 01 Jan 2000 00:00:00 GMT";
  const std::string future = "Fri, 01 Jan 2100 00:00:00 GMT";
  auto get = [](std::string path, std::string fields = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n";
  };
  const Case cases[] = {
      {"small file", get("/small.txt"), true},
      {"small file, HEAD", "HEAD /small.txt HTTP/1.1\r\nHost: t\r\n\r\n", true},
      {"page", get("/page.html"), true},
      {"empty file", get("/empty.txt"), true},
      {"not modified", get("/small.txt", "If-Modified-Since: " + future + "\r\n"), true},
      {"precondition failed", get("/small.txt", "If-Unmodified-Since: " + past + "\r\n"), true},
      {"one range", get("/small.txt", "Range: bytes=10-19\r\n"), true},
      {"one range of a big file", get("/big.bin", "Range: bytes=100-199\r\n"), true},
      {"invalid range", get("/small.txt", "Range: bytes=x\r\n"), false},
      {"no overlap", get("/small.txt", "Range: bytes=5000-\r\n"), false},
      {"big file", get("/big.bin"), false},
      {"big file of a known type", get("/big.js"), false},
      {"big file, a range too big to go at once", get("/big.bin", "Range: bytes=100-\r\n"), false},
      {"big file, several ranges", get("/big.bin", "Range: bytes=0-9,100-199\r\n"), false},
      {"big file, invalid range", get("/big.js", "Range: bytes=x\r\n"), false},
      {"big file, not modified", get("/big.bin", "If-Modified-Since: " + future + "\r\n"), true},
      {"big file, HEAD", "HEAD /big.bin HTTP/1.1\r\nHost: t\r\n\r\n", true},
      {"missing", get("/missing.txt"), true},
      {"missing, under a missing directory", get("/none/missing.txt"), true},
      {"under a file", get("/small.txt/x"), true},
      {"directory with an index", get("/dir/"), false},
      {"directory without its slash", get("/dir"), false},
      {"listing", get("/list/"), false},
      {"file with a slash", get("/small.txt/"), false},
      {"index by name", get("/dir/index.html"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool head = c.request.starts_with("HEAD");
    http::AnswerPaths both, coroutine;
    std::string a = answer(true, c.request, head, both);
    std::string b = answer(false, c.request, head, coroutine);
    EXPECT_EQ(a, b);
    EXPECT_EQ(both.inlined, c.inlined ? 1u : 0u);
    EXPECT_EQ(coroutine.inlined, 0u);
  }
}

// A file the immediate form opened and the coroutine did not take (here a handler that answers
// without it) stays with its request: the next request on the connection, served by the coroutine
// alone (it has a body), asks for a file of a name as long, and gets that file.
TEST_F(FilePaths, AHeldFileStaysWithItsRequest) {
  auto skipping = [](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    if (r.fields.has("X-Skip")) {
      w.writeHeader(204);
      co_return;
    }
    co_await serveTree(w, r, rootText(), r.url.path);
  };
  http::test::LoopbackServer server(http::Handlers{skipping, now}, 1);
  RawClient client(server.port());
  auto get = [](std::string path, std::string rest = "\r\n") {
    return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + rest;
  };
  struct Step {
    const char* name;
    std::string request;
    int status;
    std::string body;
    bool immediateFormRan;
  };
  const Step steps[] = {
      {"declined, the file left untaken", get("/big.bin", "X-Skip: 1\r\n\r\n"), 204, "", true},
      {"another file, coroutine alone", get("/bug.bin", "Content-Length: 1\r\n\r\nx"), 200,
       std::string(30000, 'u'), false},
      {"declined", get("/big.bin"), 200, std::string(40000, 'b'), true},
      {"another file, declined", get("/bug.bin"), 200, std::string(30000, 'u'), true},
      {"a small file", get("/small.txt"), 200, std::string(700, 's'), true},
      {"a directory left untaken", get("/list/", "X-Skip: 1\r\n\r\n"), 204, "", true},
      {"a file, coroutine alone", get("/big.js", "Content-Length: 1\r\n\r\nx"), 200,
       std::string(20000, 'j'), false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const int before = nowCalls_.load();
    ASSERT_TRUE(client.send(s.request));
    test::Reply r = client.readAnswer();
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.body.size(), s.body.size());
    EXPECT_TRUE(r.body == s.body) << "begins " << r.body.substr(0, 16);
    EXPECT_EQ(nowCalls_.load() > before, s.immediateFormRan);
  }
}

} // namespace
} // namespace routegate::files
