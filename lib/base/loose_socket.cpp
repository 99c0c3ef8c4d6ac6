/*
 * Hands a connected descriptor from one event loop to another in two steps, a failed step leaving
 * it with its current holder.
 */
#include "lib/base/loose_socket.hpp"

namespace routegate {

template <class Executor>
LooseSocket LooseSocket::takeFrom(Socket<Executor>& socket, error_code& ec) {
  // Asked before the release: a closed socket has no local endpoint to tell the family from.
  const tcp family = socket.local_endpoint(ec).protocol();
  if (ec) return {};
  UniqueFd fd(socket.release(ec));
  if (ec) return {};
  return {std::move(fd), family};
}

template <class Executor>
LooseSocket::Socket<Executor> LooseSocket::attach(const Executor& exec, error_code& ec) {
  Socket<Executor> socket(exec);
  if (!fd_) {
    ec = net::error::bad_descriptor;
    return socket;
  }
  // From here until `fd_` lets go, the socket and `fd_` hold the same descriptor, so every return
  // between must leave it one owner.
  socket.assign(family_, fd_.get(), ec);
  if (ec) return socket;
  // Asio's own state must know it: its synchronous calls then return would_block, not wait.
  if (socket.non_blocking(true, ec); ec) {
    error_code ignored;
    socket.release(ignored); // the descriptor stays here
    return socket;
  }
  fd_.release();
  return socket;
}

// The template bodies are visible only here, so another executor type needs its own instantiation.
template LooseSocket LooseSocket::takeFrom(Socket<net::io_context::executor_type>&, error_code&);
template LooseSocket::Socket<net::io_context::executor_type>
LooseSocket::attach(const net::io_context::executor_type&, error_code&);
template LooseSocket LooseSocket::takeFrom(Socket<net::any_io_executor>&, error_code&);
template LooseSocket::Socket<net::any_io_executor> LooseSocket::attach(const net::any_io_executor&,
                                                                       error_code&);

} // namespace routegate
