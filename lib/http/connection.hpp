#pragma once
// One accepted connection, served request after request until either side closes it.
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
inline constexpr std::string_view badRequestReply =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "400 Bad Request";

// Runs on the socket's own executor; `handler` must outlive the connection. Completes when the
// connection closes or goes idle: an idle connection waits without a coroutine and is served
// again, on the same executor, when its next request arrives.
Task<void> serveConnection(Socket socket, const Handler& handler);

// Completion of a connection's coroutine: logs what escaped it (Asio would drop it silently).
void logConnectionFailure(std::exception_ptr e);

} // namespace routegate::http
