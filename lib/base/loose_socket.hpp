#pragma once
// A connected TCP socket that belongs to no event loop, on its way from one loop to another: the
// server moves idle connections between its loops this way, the client's pool its idle upstream
// connections. Taken out of one loop's reactor, it keeps the descriptor and its address family
// until it is attached to a loop again, and closes the descriptor if it never is.
#include "lib/base/task.hpp"
#include "lib/base/unique_fd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <utility>

namespace routegate {

class LooseSocket {
public:
  using tcp = net::ip::tcp;
  template <class Executor> using Socket = net::basic_stream_socket<tcp, Executor>;

  LooseSocket() = default; // holds nothing
  // A descriptor of the given family that is in no loop.
  LooseSocket(UniqueFd fd, const tcp& family) : fd_(std::move(fd)), family_(family) {}

  // Takes `socket` out of its loop's reactor (its operations under way end with
  // operation_aborted) and leaves it closed, without closing the descriptor. On failure `ec` is
  // set, `socket` is as it was and the result holds nothing.
  template <class Executor> static LooseSocket takeFrom(Socket<Executor>& socket, error_code& ec);

  // The socket registered with the loop of `exec`, non-blocking; this then holds nothing. On
  // failure `ec` is set, the result is closed and the descriptor stays here.
  template <class Executor> Socket<Executor> attach(const Executor& exec, error_code& ec);

  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

private:
  UniqueFd fd_;
  tcp family_ = tcp::v4();
};

// Made for the two kinds of socket the loops hand out: the server's, on its `io_context`s, and
// `tcp::socket`, as the client has them.
extern template LooseSocket LooseSocket::takeFrom(Socket<net::io_context::executor_type>&,
                                                  error_code&);
extern template LooseSocket::Socket<net::io_context::executor_type>
LooseSocket::attach(const net::io_context::executor_type&, error_code&);
extern template LooseSocket LooseSocket::takeFrom(Socket<net::any_io_executor>&, error_code&);
extern template LooseSocket::Socket<net::any_io_executor>
LooseSocket::attach(const net::any_io_executor&, error_code&);

} // namespace routegate
