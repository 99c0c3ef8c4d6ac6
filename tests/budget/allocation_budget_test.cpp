// The heap allocations of one answer, counted by this binary's own operator new on the thread
// of the server's only event loop, over many requests on one kept-alive connection after a
// warm-up (the loop's caches and spare exchanges are filled by then). The budget may go down,
// never up: a row that fails here names the request whose answer got dearer.
#include "app/web/routes.hpp"
#include "lib/http/server.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/raw_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Only the loop's thread counts: the test's client and the fake engine allocate as they like.
std::atomic<std::uint64_t> loopAllocations{0};
thread_local bool countHere = false;

void* allocate(std::size_t n) {
  if (countHere) loopAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t n, std::align_val_t a) {
  if (countHere) loopAllocations.fetch_add(1, std::memory_order_relaxed);
  auto align = static_cast<std::size_t>(a);
  std::size_t size = (n + align - 1) / align * align;
  if (void* p = std::aligned_alloc(align, size ? size : align)) return p;
  throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace routegate {
namespace {

using test::RawClient;

constexpr int warmUp = 50;
constexpr int measured = 200;

// The service's own route table on one event loop, serving from a static tree of its own.
class Budget : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    root_ =
        std::filesystem::temp_directory_path() / ("routegate-budget-" + std::to_string(::getpid()));
    test::writeFile(root_ / "static" / "small.txt", std::string(700, 'a'));
    test::writeFile(root_ / "static" / "index.html", "<!doctype html><title>map</title>\n");
    // Too big to go out behind the header: the immediate form declines it to the coroutine.
    test::writeFile(root_ / "static" / "big.js", std::string(64 * 1024, 'b'));
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(root_); // the routes serve ./static
  }
  static void TearDownTestSuite() {
    std::filesystem::current_path(saved_);
    std::filesystem::remove_all(root_);
  }

  void SetUp() override {
    engine_.reply({.body = std::string(400, 'r')});
    server_ = std::make_unique<http::Server>(http::Router::handlers(makeRoutes(engine_.url())),
                                             http::ServerOptions{1, std::chrono::milliseconds(0)});
    ASSERT_FALSE(server_->listen("0"));
    thread_ = std::thread([this] {
      countHere = true;
      server_->run();
    });
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
    server_.reset();
  }

  struct Count {
    std::uint64_t allocations = 0;
    http::AnswerPaths paths;
  };

  // Sends `request` warmUp times, then `measured` times while counting; every answer must be
  // `status`.
  Count serve(const std::string& request, int status, bool head = false) {
    RawClient client(server_->port());
    for (int i = 0; i < warmUp; ++i) {
      EXPECT_TRUE(client.send(request));
      EXPECT_EQ(client.readAnswer(head).status, status) << request;
    }
    const std::uint64_t before = loopAllocations.load();
    const http::AnswerPaths pathsBefore = server_->answerPaths();
    for (int i = 0; i < measured; ++i) {
      EXPECT_TRUE(client.send(request));
      EXPECT_EQ(client.readAnswer(head).status, status) << request;
    }
    Count c;
    c.allocations = loopAllocations.load() - before;
    http::AnswerPaths after = server_->answerPaths();
    c.paths.inlined = after.inlined - pathsBefore.inlined;
    c.paths.coroutine = after.coroutine - pathsBefore.coroutine;
    return c;
  }

  static inline std::filesystem::path root_;
  static inline std::filesystem::path saved_;
  test::FakeEngine engine_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

enum class Path { inlined, coroutine };

struct Row {
  const char* name;
  std::string request;
  int status;
  std::uint64_t allocationsPerAnswer; // the budget
  Path path;                          // the path every measured answer takes
};

class AllocationBudget : public Budget, public ::testing::WithParamInterface<Row> {};

TEST_P(AllocationBudget, StaysWithin) {
  const Row& row = GetParam();
  Count c = serve(row.request, row.status);
  EXPECT_LE(c.allocations, row.allocationsPerAnswer * measured)
      << row.name << ": " << static_cast<double>(c.allocations) / measured << " per answer";
  if (row.path == Path::inlined) {
    EXPECT_EQ(c.paths.inlined, static_cast<std::uint64_t>(measured));
    EXPECT_EQ(c.paths.coroutine, 0u);
  } else {
    EXPECT_EQ(c.paths.coroutine, static_cast<std::uint64_t>(measured));
    EXPECT_EQ(c.paths.inlined, 0u);
  }
  std::printf("[ budget   ] %s: %.2f allocations per answer\n", row.name,
              static_cast<double>(c.allocations) / measured);
}

const std::string relayBody(300, 'j');

INSTANTIATE_TEST_SUITE_P(
    Answers, AllocationBudget,
    ::testing::Values(
        Row{"Health", test::getHealth, 200, 0, Path::inlined},
        Row{"SmallFile", "GET /static/small.txt HTTP/1.1\r\nHost: x\r\n\r\n", 200, 0,
            Path::inlined},
        Row{"BigFile", "GET /static/big.js HTTP/1.1\r\nHost: x\r\n\r\n", 200, 0, Path::coroutine},
        Row{"NotModified",
            "GET /static/small.txt HTTP/1.1\r\nHost: x\r\n"
            "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n",
            304, 0, Path::inlined},
        Row{"Page", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200, 0, Path::inlined},
        Row{"NotFound", "GET /static/missing.txt HTTP/1.1\r\nHost: x\r\n\r\n", 404, 0,
            Path::inlined},
        Row{"Asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200, 0, Path::inlined},
        Row{"Redirect", "GET /static HTTP/1.1\r\nHost: x\r\n\r\n", 301, 0, Path::inlined},
        Row{"Relay",
            test::makeRequest("POST", "/route", {{"Content-Type", "application/json"}}, relayBody),
            200, 0, Path::coroutine}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
} // namespace routegate
