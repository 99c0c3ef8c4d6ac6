#pragma once
// The HTTP/1.1 server: one accept loop, one coroutine per connection, every allowed CPU used.
#include "lib/http/handler.hpp"

#include <string>

namespace routegate::http {

struct ServerOptions {
  // Threads serving connections; 0 means the number of CPUs in the process's affinity mask.
  unsigned threads = 0;
};

// Listens on every local address (IPv4 and IPv6) at `port` (a number or a service name) and
// serves until the listener cannot be opened or accepting fails for good; returns that failure.
error_code listenAndServe(const std::string& port, Handler handler, ServerOptions options = {});

} // namespace routegate::http
