#pragma once
// Reaching the target of a hop: a pooled connection, or name lookup and TCP connect (to the
// target or its proxy), the proxy's CONNECT tunnel for https, and the TLS handshake.
#include "lib/client/target.hpp"
#include "lib/client/wire.hpp"

namespace routegate::client {

// Sets `w.conn` to a connection to `t`: a pooled one when there is one and `pooled`, else a
// new one. Failures at a proxy name the proxy.
Task<Cause> connectTo(Wire& w, const Target& t, bool pooled);

} // namespace routegate::client
