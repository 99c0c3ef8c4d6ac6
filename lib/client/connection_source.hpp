#pragma once
// Where an exchange's connection comes from and where it goes back to.
//
// It comes from, in this order: the process's pool of idle connections (`Pool`, one of the
// exchange's own loop if there is one); another exchange of the same loop that finishes within
// a few turns of the loop and hands its connection straight over; a new connection (`dial.hpp`:
// lookup, connect, the proxy's tunnel, TLS). After a complete answer it goes back to an exchange
// of its loop waiting for it, else to the pool, where it stays registered with that loop; a
// connection of a loop that is going away is closed instead.
//
// Why the hand-over: under load a loop handles the answers of a turn and the requests of a turn
// apart (the requests of waiting connections come together), so without it the pool, two per
// host, would fill and be emptied turn after turn while most requests dialled. A connection
// handed over is never idle, so the pool's limits are untouched. Only the loop's own thread
// touches its waiting exchanges: no lock.
#include "lib/client/target.hpp"
#include "lib/client/wire.hpp"

#include <memory>
#include <string_view>

namespace routegate::client {

// Sets `w.conn` to a connection to `t`: a kept one (pool or hand-over) when `reuse`, else, or
// when none came, a new one. Failures at a proxy name the proxy.
Task<Cause> connectTo(Wire& w, const Target& t, bool reuse);

// Gives `conn`, whose last answer is complete, back for the next exchange to `key`.
void giveBack(std::string_view key, std::unique_ptr<UpstreamConnection> conn);

} // namespace routegate::client
