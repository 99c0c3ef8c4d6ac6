#pragma once
// The exchange as one stream on an HTTP/2 connection.
#include "lib/client/hop.hpp"
#include "lib/client/target.hpp"
#include "lib/client/wire.hpp"

#include <memory>

namespace routegate::client {

// Sends the request on the HTTP/2 session of `w`'s connection and reads the header of its
// answer. A request body goes out at once, also after "Expect: 100-continue": HTTP/2 flow
// control already holds it back as far as the server wants.
Task<HopOutcome> exchangeH2(std::unique_ptr<Wire> w, const Hop& hop, const Target& t);

} // namespace routegate::client
