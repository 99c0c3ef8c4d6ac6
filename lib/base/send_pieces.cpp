/*
 * Repeats sendmsg until the pieces are gone, the socket is full or an error occurs, trimming the
 * caller's own iovec entries so that a later call resumes at the right byte.
 */
#include "lib/base/send_pieces.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/socket.h>

namespace routegate {

bool sendPieces(int fd, std::span<iovec>& pieces, error_code& ec, int flags) {
  std::size_t first = 0;
  while (first < pieces.size() && pieces[first].iov_len == 0)
    ++first;
  while (first < pieces.size()) {
    msghdr msg{};
    msg.msg_iov = pieces.data() + first;
    msg.msg_iovlen = std::min<std::size_t>(pieces.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pieces = pieces.subspan(first);
        return false;
      }
      ec = error_code(errno, boost::system::system_category());
      return true;
    }
    auto left = static_cast<std::size_t>(n);
    // With pieces of 10 and 20 bytes and 15 sent, the first is passed over and the second keeps
    // its last 15 bytes, its base moved on by 5.
    while (first < pieces.size() && left >= pieces[first].iov_len) {
      left -= pieces[first].iov_len;
      ++first;
    }
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
    while (first < pieces.size() && pieces[first].iov_len == 0)
      ++first;
  }
  pieces = {};
  return true;
}

} // namespace routegate
