#pragma once
// One accepted connection, served request after request until either side closes it.
//
// Its states, what it holds in each, and where it goes next:
//
//   state      holds                                    next
//   ---------  ---------------------------------------  ----------------------------------------
//   reading    socket, an exchange lent by the loop;    serving: a head was parsed
//              a coroutine frame once it waits          lingering: the head was refused (400/431)
//                                                       closed: the client left or broke off
//   serving    the same; the handler runs, the peer     finishing
//              watch is armed                           closed: the handler failed (logged)
//   finishing  the same; the answer is completed, an    reading: more input is here already
//              unread body drained                      idle: no input is waiting
//                                                       lingering / closed: it must close
//   idle       the socket only, parked in the loop's    reading: input (or a hang-up) arrived
//              idle set: no buffer, no frame            closed: the loop shuts down
//   lingering  the exchange; input is read and dropped  closed
//              for a while, so that closing with unread
//              input cannot reset the answer in flight
//   closed     nothing: the exchange went back to the loop emptied, the socket is closed
//
// Reading, serving and finishing run inline, in the pass that found the input, with no
// coroutine, for as long as nothing waits: the head is whole in what was read, the request has
// no body, the handler answers at once (ImmediateHandler) and the socket takes the answer. At
// the first thing that waits (the rest of a head, a body, a handler that waits, a full socket,
// a refused head's reply) the connection's coroutine takes over at that very point, with the
// same exchange, and serves until the connection is idle again.
//
// An answer that broke off after its header went out, framed only by the connection's end
// (HTTP/1.0), closes with a reset so that it cannot be taken for a whole one.
#include "lib/http/handler.hpp"
#include "lib/http/socket_io.hpp"

#include <exception>
#include <string_view>

namespace routegate::http {

// The fixed replies to requests that never reach a handler.
inline constexpr std::string_view headerTooLargeReply =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "431 Request Header Fields Too Large";
inline constexpr std::string_view badRequestReply = "HTTP/1.1 400 Bad Request\r\n"
                                                    "Content-Type: text/plain; charset=utf-8\r\n"
                                                    "Connection: close\r\n"
                                                    "\r\n"
                                                    "400 Bad Request";

// Serves `socket` on its own executor from now on; `handlers` must outlive the connection.
// Completes when the connection closes, goes idle or waits: an idle connection waits without
// a coroutine and is served again, on the same executor, when its next request arrives.
Task<void> serveConnection(Socket socket, const Handlers& handlers);

// Completion of a connection's coroutine: logs what escaped it (Asio would drop it silently).
void logConnectionFailure(const std::exception_ptr& e);

} // namespace routegate::http
