#pragma once
// A new connection for a hop: name lookup and TCP connect (to the target or its proxy), the
// proxy's CONNECT tunnel for https, and the TLS handshake.
#include "lib/client/target.hpp"
#include "lib/client/wire.hpp"

namespace routegate::client {

// Sets `w.conn` to a new connection to `t`. Failures at a proxy name the proxy.
Task<Cause> dial(Wire& w, const Target& t);

} // namespace routegate::client
