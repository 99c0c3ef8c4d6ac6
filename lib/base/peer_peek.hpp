#pragma once
// Whether a connection's peer has sent bytes or gone, seen without taking a byte or waiting.
#include <cerrno>
#include <sys/socket.h>

namespace routegate {

enum class PeerState { quiet, data, gone };

inline PeerState peekPeer(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return PeerState::data;
  if (n == 0) return PeerState::gone;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return PeerState::quiet;
  return PeerState::gone;
}

} // namespace routegate
