#pragma once
// Small helpers for end-to-end tests: files with given modes, request texts, port probes.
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

} // namespace routegate::test
