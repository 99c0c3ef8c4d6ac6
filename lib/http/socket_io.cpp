/*
 * Splits socket I/O into single attempts that do not suspend (tryRead, tryWriteAll) and coroutines
 * that repeat them around a readiness wait (fill, writeAll). Readiness is only a hint: each wait
 * is followed by a new attempt, which may lead to another wait.
 */
#include "lib/http/socket_io.hpp"

#include "lib/base/send_pieces.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <climits>
#include <sys/socket.h>

namespace routegate::http {
namespace {

constexpr auto awaitTuple = net::as_tuple(net::use_awaitable);

error_code lastError() { return error_code(errno, boost::system::system_category()); }

} // namespace

IoResult tryRead(Socket& socket, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), buf.data(), buf.size(), 0);
    if (n >= 0) return {{}, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {net::error::would_block, 0};
    return {lastError(), 0};
  }
}

Task<IoResult> fill(Socket& socket, InputBuffer& in) {
  for (;;) {
    std::span<char> room = in.prepare();
    // An empty span must not reach recv: its result 0 would look like the end of the stream.
    if (room.empty()) co_return IoResult{net::error::no_buffer_space, 0};
    IoResult r = tryRead(socket, room);
    if (r.ec != net::error::would_block) {
      if (!r.ec) in.commit(r.bytes);
      co_return r;
    }
    // `room` may point into the memory released here, so the next round calls prepare() again.
    if (in.empty()) in.release();
    auto [ec] = co_await socket.async_wait(Socket::wait_read, awaitTuple);
    if (ec) co_return IoResult{ec, 0};
  }
}

bool tryWriteAll(Socket& socket, std::span<iovec>& pieces, error_code& ec, int flags) {
  return sendPieces(socket.native_handle(), pieces, ec, flags);
}

Task<error_code> writeAll(Socket& socket, std::span<iovec> pieces, int flags) {
  error_code ec;
  // Each attempt narrows `pieces` to what is left, so the next continues there.
  while (!tryWriteAll(socket, pieces, ec, flags)) {
    auto [waitError] = co_await socket.async_wait(Socket::wait_write, awaitTuple);
    if (waitError) co_return waitError;
  }
  co_return ec;
}

} // namespace routegate::http
