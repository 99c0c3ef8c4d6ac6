#pragma once
// The HTTP/1.1 client: one total time limit per exchange, the redirect policy, proxy settings
// from the environment and the process-wide pool of idle connections.
#include "lib/client/request.hpp"
#include "lib/client/request_head.hpp"
#include "lib/client/response.hpp"
#include "lib/client/result.hpp"

#include <chrono>

namespace routegate::client {

class Client {
public:
  // `timeout` bounds the whole exchange: connecting, redirects and reading the answer body.
  // Zero means no limit.
  explicit Client(std::chrono::nanoseconds timeout = {}) : timeout_(timeout) {}

  // Sends `req`, following redirects, and gives the final answer. The request's body source
  // and cancellation slot must outlive the returned answer's body.
  Task<Result<Response>> send(Request req);

private:
  std::chrono::nanoseconds timeout_;
};

} // namespace routegate::client
