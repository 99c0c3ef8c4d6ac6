#pragma once
// Small helpers for end-to-end tests: files with given modes, request texts, port probes, the
// fixed replies, and what a running service holds (descriptors, event loops).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace routegate::test {

// Writes `content` to `path`, creating parent directories; applies `mode` when given.
void writeFile(const std::filesystem::path& path, std::string_view content,
               std::optional<unsigned> mode = std::nullopt);

// An HTTP/1.1 request text: request line, "Host: localhost", the given fields in order, a
// "Content-Length" when `body` is not empty (and no such field was given), the blank line, body.
std::string makeRequest(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& fields = {},
                        std::string_view body = {});

// True when a TCP connect to 127.0.0.1:port succeeds now.
bool canConnect(int port);
// TCP ports on which process `pid` has listening sockets (read from /proc).
std::vector<int> listeningPorts(int pid);
// True when nothing listens on `port` and it can be bound on every address.
bool portIsFree(int port);

// The fixed replies of the server to requests that never reach a handler, byte for byte.
inline constexpr std::string_view fixedBadRequest = "HTTP/1.1 400 Bad Request\r\n"
                                                    "Content-Type: text/plain; charset=utf-8\r\n"
                                                    "Connection: close\r\n"
                                                    "\r\n"
                                                    "400 Bad Request";
inline constexpr std::string_view fixedHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "431 Request Header Fields Too Large";
// Request line and header block together may take this many bytes.
inline constexpr std::size_t headerBlockLimit = 1048576 + 4096;

// `raw` with the value of every "Date" field line replaced by "<date>", so that answers from
// different seconds compare byte for byte.
std::string maskDate(std::string raw);

// The health check, and its whole answer as maskDate leaves it.
inline const std::string getHealth = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
inline const std::string healthAnswer = "HTTP/1.1 200 OK\r\n"
                                        "Date: <date>\r\n"
                                        "Content-Type: text/plain; charset=utf-8\r\n"
                                        "Content-Length: 2\r\n"
                                        "\r\n"
                                        "ok";

// Open descriptors of process `pid` (entries of /proc/<pid>/fd), or -1 when unreadable.
int openDescriptors(int pid);
// Waits until process `pid` holds at most `limit` descriptors; returns the last count seen
// (above `limit` when `timeout` passed first). Closes in a service are asynchronous.
int waitForDescriptorsAtMost(int pid, int limit, std::chrono::milliseconds timeout);
// The descriptor count of `pid` once it stopped changing for a moment (bounded wait).
int settledDescriptors(int pid);
// Event loops of the service: one per CPU it may run on (connections are handed to them in
// turn).
int eventLoops(int pid);

} // namespace routegate::test
