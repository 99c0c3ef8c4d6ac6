#pragma once
// Socket reads and writes straight on the non-blocking descriptor: the syscall is tried first
// and the coroutine waits for readiness only when it would block, so a request that can be
// answered at once never goes through the scheduler.
#include "lib/base/send_pieces.hpp"
#include "lib/base/task.hpp"
#include "lib/http/input_buffer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <span>
#include <sys/uio.h>

namespace routegate::http {

// Bound to its io_context's own executor type rather than a polymorphic one: smaller sockets
// and completion handlers (every idle connection holds one of each), no type-erased calls.
using Socket = net::basic_stream_socket<net::ip::tcp, net::io_context::executor_type>;

// One non-blocking read attempt; ec is would_block when nothing is there.
IoResult tryRead(Socket& socket, std::span<char> buf);

// Writes what the socket takes now: true when all of `pieces` went out or writing failed (`ec`
// set), false when the socket is full; `pieces` is left holding what remains.
bool tryWriteAll(Socket& socket, std::span<iovec>& pieces, error_code& ec, int flags = 0);

// Writes every byte of `pieces` (the array is modified while writing). `flags` go to sendmsg
// besides MSG_NOSIGNAL (MSG_MORE when more bytes follow at once).
Task<error_code> writeAll(Socket& socket, std::span<iovec> pieces, int flags = 0);

// Reads more bytes into `in`; 0 bytes is the end of the stream, no_buffer_space a buffer full
// at its maximum.
// While it waits with nothing pending, the buffer's memory is given back.
Task<IoResult> fill(Socket& socket, InputBuffer& in);

} // namespace routegate::http
