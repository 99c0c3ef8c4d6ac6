#pragma once
#include "lib/http/handler.hpp"

#include <string>

namespace routegate {

// Relays the request to the routing engine at `valhallaURL` and streams its answer back.
Task<void> proxyToValhalla(http::ResponseWriter& w, http::Request& r,
                           const std::string& valhallaURL);

} // namespace routegate
