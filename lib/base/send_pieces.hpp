#pragma once
// The non-blocking gather write: sendmsg straight on the descriptor, so that a write the socket
// takes at once needs no reactor operation and no completion through the scheduler.
#include "lib/base/task.hpp"

#include <span>
#include <sys/uio.h>

namespace routegate {

// Sends what the socket takes now: true when all of `pieces` went out or sending failed (`ec`
// set), false when the socket is full; `pieces` is left holding what remains. `flags` go to
// sendmsg besides MSG_NOSIGNAL.
bool sendPieces(int fd, std::span<iovec>& pieces, error_code& ec, int flags = 0);

inline iovec ioPiece(const void* p, std::size_t n) { return {const_cast<void*>(p), n}; }

} // namespace routegate
