#include "lib/base/send_pieces.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace routegate {
namespace {

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  std::string drain() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
};

// A full socket stops the write part-way through a piece; what is left goes out later, and the
// peer gets every byte once, in order. Empty pieces are passed over.
TEST(SendPieces, ResumesWhereTheFullSocketStopped) {
  SocketPair p;
  std::string a(300000, 'a'), b = "middle", c(200000, 'c');
  for (std::size_t i = 0; i < a.size(); i += 7)
    a[i] = static_cast<char>('0' + i % 10);
  std::vector<iovec> iov{ioPiece(a.data(), a.size()), ioPiece(nullptr, 0),
                         ioPiece(b.data(), b.size()), ioPiece(c.data(), c.size())};
  std::span<iovec> pieces(iov);
  std::string got;
  error_code ec;
  int rounds = 0;
  while (!sendPieces(p.fds[0], pieces, ec)) {
    ASSERT_FALSE(pieces.empty());
    got += p.drain();
    ASSERT_LT(++rounds, 10000);
  }
  EXPECT_FALSE(ec);
  EXPECT_TRUE(pieces.empty());
  EXPECT_GT(rounds, 0); // the socket did fill up
  got += p.drain();
  EXPECT_EQ(got, a + b + c);
}

TEST(SendPieces, APeerThatHasGoneIsAFailureNotASignal) {
  SocketPair p;
  ::close(p.fds[1]);
  p.fds[1] = -1;
  std::string a = "x";
  std::vector<iovec> iov{ioPiece(a.data(), a.size())};
  std::span<iovec> pieces(iov);
  error_code ec;
  EXPECT_TRUE(sendPieces(p.fds[0], pieces, ec));
  EXPECT_EQ(ec.value(), EPIPE);
}

} // namespace
} // namespace routegate
