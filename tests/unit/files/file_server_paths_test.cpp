// The file server's immediate form and its coroutine give the same answers, byte for byte: each
// request of the table is served by a server with both forms and by one with the coroutine
// alone, and the answers compared. The immediate form must answer the small ones itself.
#include "lib/files/file_server.hpp"

#include "tests/support/fixture.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/unit/http/loopback.hpp"

#include <gtest/gtest.h>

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
    test::writeFile(root_ / "empty.txt", "");
    test::writeFile(root_ / "dir" / "index.html", "index\n");
    test::writeFile(root_ / "list" / "a.txt", "a");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(root_); }

  static Task<void> later(http::ResponseWriter& w, http::Request& r) {
    return serveTree(w, r, rootText(), r.url.path);
  }
  static bool now(http::ResponseWriter& w, http::Request& r) {
    return serveTreeNow(w, r, rootText(), r.url.path);
  }
  static std::string_view rootText() {
    static const std::string text = root_.string();
    return text;
  }

  // The raw answer, its Date masked, and which path served it.
  static std::string answer(bool withNow, const std::string& request, bool head,
                            http::AnswerPaths& paths) {
    http::test::LoopbackServer server(
        http::Handlers{later, withNow ? http::ImmediateHandler(now) : nullptr}, 1);
    RawClient client(server.port());
    EXPECT_TRUE(client.send(request));
    auto r = client.readReply(head);
    paths = server.answerPaths();
    return r ? test::maskDate(r->raw) : "(no answer)";
  }

  static inline std::filesystem::path root_;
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

} // namespace
} // namespace routegate::files
