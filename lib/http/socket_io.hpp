#pragma once
// Socket reads and writes straight on the non-blocking descriptor: the syscall is tried first
// and the coroutine waits for readiness only when it would block, so a request that can be
// answered at once never goes through the scheduler.
#include "lib/http/input_buffer.hpp"
#include "lib/http/io.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <span>
#include <sys/uio.h>

namespace routegate::http {

using Socket = net::ip::tcp::socket;

// One non-blocking read attempt; ec is would_block when nothing is there.
IoResult tryRead(Socket& socket, std::span<char> buf);

// Writes every byte of `pieces` (the array is modified while writing).
Task<error_code> writeAll(Socket& socket, std::span<iovec> pieces);

// Reads more bytes into `in`; 0 bytes is the end of the stream, no_buffer_space a buffer full
// at its maximum.
// While it waits with nothing pending, the buffer's memory is given back.
Task<IoResult> fill(Socket& socket, InputBuffer& in);

inline iovec piece(const void* p, std::size_t n) { return {const_cast<void*>(p), n}; }

} // namespace routegate::http
