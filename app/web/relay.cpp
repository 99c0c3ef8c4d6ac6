#include "app/web/relay.hpp"

#include "lib/http/error_reply.hpp"

namespace routegate {

// Work in progress: the relay to the routing engine is not built yet.
Task<void> proxyToValhalla(http::ResponseWriter& w, http::Request&, const std::string&) {
  co_await http::plainTextError(w, "route relay not built yet", 502);
}

} // namespace routegate
