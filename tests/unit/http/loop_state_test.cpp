// The loop's spare exchanges: one lent again after use holds nothing of the connection before.
#include "lib/http/loop_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace routegate::http {
namespace {

struct NoIdler final : Idler {
  void wake(std::unique_ptr<Idler>) override {}
};

TEST(LoopState, AnExchangeComesBackEmpty) {
  net::io_context ctx;
  LoopState& loop = LoopState::of(ctx);
  Socket socket(ctx);
  NoIdler idler;
  std::unique_ptr<Exchange> ex = loop.lend();
  EXPECT_TRUE(ex->empty());
  ex->bind(socket, idler, loop.idleSet(), "10.0.0.1:4000");
  // A connection that went away mid-request: bytes unread, a head half parsed, an answer begun.
  std::string_view partial = "GET /healthz HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n";
  auto room = ex->in.prepare();
  std::memcpy(room.data(), partial.data(), partial.size());
  ex->in.commit(partial.size());
  ex->parser.start(ex->request);
  std::size_t used = 0;
  ex->parser.parseHeader(ex->in.data(), used);
  ex->in.consume(used);
  ex->request.host = "a";
  ex->request.fields.add("X-A", "1");
  ex->writer.start(11, false, true, &ex->body);
  ex->writer.header().add("X-Answer", "half");
  ex->watch().arm();
  // A file an immediate form opened and left for a coroutine that never came.
  const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ex->request.heldFile.fd = UniqueFd(held);
  ex->request.heldFile.root = "/srv";
  ex->request.heldFile.name = "/a.js";
  EXPECT_FALSE(ex->empty());
  const Exchange* lent = ex.get();

  loop.giveBack(std::move(ex));
  std::unique_ptr<Exchange> again = loop.lend();
  EXPECT_EQ(again.get(), lent);
  EXPECT_TRUE(again->empty());
  EXPECT_TRUE(again->in.empty());
  EXPECT_TRUE(again->writer.header().empty());
  EXPECT_EQ(again->watch().socket(), nullptr);
  EXPECT_FALSE(again->request.heldFile.heldFor("/srv", "/a.js"));
  EXPECT_EQ(::fcntl(held, F_GETFD), -1) << "the held file is closed";
  EXPECT_EQ(errno, EBADF);
  loop.giveBack(std::move(again));
}

} // namespace
} // namespace routegate::http
